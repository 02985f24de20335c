// The space map: the treemap as packed binary records, the sunburst rings as JSON.
#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "app/commands/commands.h"
#include "app/dispatch.h"
#include "app/index_access.h"
#include "core/frame/i18n.h"
#include "core/views/sunburst.h"
#include "core/views/treemap.h"

namespace kv {

namespace {

// An f32 written by its shortest decimal form, so 0.1f reads 0.1 rather than its double widening.
json f32_json(float v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  *r.ptr = '\0';
  return json(std::strtod(buf, nullptr));
}

Reply treemap(const Args& a, Ctx& c) {
  const NodeId id = a.id("id");
  const auto width = static_cast<float>(a.f("width"));
  const auto height = static_cast<float>(a.f("height"));
  const auto metric = static_cast<Metric>(a.opt_u("metric").value_or(0));
  const Query* filter = a.opt_custom<Query>("filter");
  KV_TRY(cur, current_index(c.state));
  IndexGuard g = lock_index(*cur.state, "treemap");
  const Tree& t = g.tree();
  if (auto ok = check_node_id(t, id); !ok) {
    release_index_lock(g);
    return fail(ok.error());
  }
  std::shared_ptr<const HighlightValues> hl;
  if (filter) hl = treemap_highlight_cached(treemap_highlight_cache(), cur.generation, t, *filter);
  std::vector<uint8_t> bytes = treemap_answer(t, id, width, height, metric, hl.get());
  release_index_lock(g);
  return ok_bytes(std::move(bytes));
}

Reply sunburst(const Args& a, Ctx& c) {
  const NodeId id = a.id("id");
  const int rings = std::clamp(static_cast<int>(a.u("depth")), 1, kSunburstMaxRings);
  const std::string& metric = a.text("metric");
  KV_TRY(cur, current_index(c.state));
  IndexGuard g = lock_index(*cur.state, "sunburst");
  const Tree& t = g.tree();
  if (id >= t.node_count()) {
    release_index_lock(g);
    return fail(translate("err.noFolder"));
  }
  std::vector<SunburstNode> arcs = sunburst_rings(t, id, rings, kSunburstMinShare, metric);
  release_index_lock(g);
  json out = json::array();
  for (SunburstNode& n : arcs) {
    json o = json::object();
    o["id"] = n.id;
    o["depth"] = n.depth;
    o["a0"] = f32_json(n.a0);
    o["a1"] = f32_json(n.a1);
    o["cat"] = n.cat;
    o["dir"] = n.dir;
    o["merged"] = n.merged;
    o["value"] = n.value;
    o["name"] = std::move(n.name);
    out.push_back(std::move(o));
  }
  return ok(std::move(out));
}

}  // namespace

void register_views_commands() {
  // The treemap is quick and touches no disk, so it answers on a worker under the index lock.
  register_handler("treemap", treemap);
  register_handler("sunburst", sunburst, RunOn::Blocking);
}

}  // namespace kv
