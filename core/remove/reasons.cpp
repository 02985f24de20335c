/*
 * Maps the error code of a failed deletion to a translated reason, and asks the system again only
 * where the code alone says too little.
 */
#include "core/remove/reasons.h"

#include <cerrno>

#include "core/frame/i18n.h"
#include "core/os/fs.h"
#include "core/os/procs.h"

namespace kv::remove {

std::string delete_failure_reason(const std::string& path, int error) {
  switch (error) {
    case ENAMETOOLONG:
      return translate("fail.longPath");
    case ENOENT:
    case ENOTDIR:
      return translate("fail.notFound");
    case EACCES:
    case EPERM:
    case EROFS:
      return translate("fail.denied");
    case EBUSY:
    case ETXTBSY: {
      // The holders are looked up only now, after the failure, so the list can be empty; the
      // message then names no program.
      auto apps = os::holders(path);
      if (apps.empty()) return translate("fail.inUse");
      std::string joined, sep = translate("del.appSep");
      for (size_t i = 0; i < apps.size(); ++i) joined += (i ? sep : "") + apps[i];
      return translate("fail.inUseBy", {{"apps", joined}});
    }
    case ENOTEMPTY:
    case EEXIST:
      return translate("fail.dirPartly");
    case ELOOP:
    case EXDEV:
    case ESTALE:
      // A folder on the way became a link or another drive, or is not the one listed.
      return translate("fail.way");
    default:
      break;
  }
  // Without a code the disk decides: a real folder still there counts as partly deleted, while a
  // file or a link gets the unknown reason.
  if (error == 0) {
    auto info = os::path_info(path);
    if (info && info->is_dir && !info->is_link) return translate("fail.dirPartly");
  }
  return translate("del.why.unknown");
}

}  // namespace kv::remove
