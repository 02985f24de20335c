// "Show in folder" over a real session bus: a private dbus-daemon and a stand-in file manager
// that owns org.freedesktop.FileManager1 and records what it is asked to show.
#include <gtest/gtest.h>

#if __has_include(<gio/gio.h>)
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/os/shell.h"
#include "support/temp_env.h"

extern char** environ;

namespace {

// The argument types have to agree with the "(as&s)" format that the handler unpacks, and serve()
// registers the first interface listed here.
const char* kIntrospection = R"XML(
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems">
      <arg type="as" name="URIs" direction="in"/>
      <arg type="s" name="StartupId" direction="in"/>
    </method>
  </interface>
</node>)XML";

// The stand-in file manager, serving on its own thread and main context.
class FakeFileManager {
 public:
  // Returns once the name is owned or the attempt has failed, or after 200 waits of 25 ms, about
  // five seconds. The caller must therefore check ready() before using the object.
  explicit FakeFileManager(std::string address) : address_(std::move(address)) {
    thread_ = std::thread([this] { serve(); });
    for (int i = 0; i < 200 && !owned_ && !failed_; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // The loop sleeps in a blocking iteration, so the flag alone would not end it: it is set first,
  // then the context is woken to see it. Joining keeps the members alive until the thread is done
  // with them, and means the name has been given up when the destructor returns.
  ~FakeFileManager() {
    stop_ = true;
    if (ctx_) g_main_context_wakeup(ctx_);
    thread_.join();
  }
  bool ready() const { return owned_; }
  // Hands out a copy made under the lock, since the handler appends from the service thread.
  std::vector<std::vector<std::string>> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  void serve() {
    ctx_ = g_main_context_new();
    // GDBus delivers method calls and name callbacks to the context that is the thread's default
    // when they are registered, so this comes before the connection and the registrations.
    // Otherwise the loop below would wait on a context that receives nothing.
    g_main_context_push_thread_default(ctx_);
    GError* err = nullptr;
    // The message bus flag makes the connection greet the bus and receive its unique name, without
    // which it could not own a well-known one.
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (!conn) {
      if (err) g_error_free(err);
      failed_ = true;
      return;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    // The lambdas capture nothing, so that they convert to the C function pointers GLib expects;
    // the object arrives through the user data pointer instead.
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
           GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
          auto* me = static_cast<FakeFileManager*>(self);
          if (std::string(method) == "ShowItems") {
            GVariantIter* it = nullptr;
            const gchar* startup = nullptr;
            // The iterator is newly allocated and freed below, while the "&s" strings are borrowed
            // from params and so are copied into uris.
            g_variant_get(params, "(as&s)", &it, &startup);
            std::vector<std::string> uris;
            const gchar* u = nullptr;
            while (g_variant_iter_next(it, "&s", &u)) uris.emplace_back(u);
            g_variant_iter_free(it);
            std::lock_guard lk(me->mu_);
            me->calls_.push_back(uris);
          }
          // The reply goes out after the call is recorded, so a client that has its answer can
          // count on finding the entry in calls(). It is empty because ShowItems declares no
          // output.
          g_dbus_method_invocation_return_value(inv, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    // The object is registered before the name is requested, so whoever sees the name on the bus
    // also finds the object behind it.
    guint obj =
        g_dbus_connection_register_object(conn, "/org/freedesktop/FileManager1",
                                          node->interfaces[0], &vtable, this, nullptr, nullptr);
    guint name = g_bus_own_name_on_connection(
        conn, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer self) {
          static_cast<FakeFileManager*>(self)->owned_ = true;
        },
        [](GDBusConnection*, const gchar*, gpointer self) {
          static_cast<FakeFileManager*>(self)->failed_ = true;
        },
        this, nullptr);
    while (!stop_) g_main_context_iteration(ctx_, TRUE);
    // Undoes the setup in reverse while the connection is still open; the flush sends what is
    // queued before the close.
    g_bus_unown_name(name);
    g_dbus_connection_unregister_object(conn, obj);
    g_dbus_connection_flush_sync(conn, nullptr, nullptr);
    g_dbus_connection_close_sync(conn, nullptr, nullptr);
    g_object_unref(conn);
    g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
  }

  std::string address_;
  std::thread thread_;
  GMainContext* ctx_ = nullptr;
  // Set on one thread and read on the other without the mutex, hence atomic.
  std::atomic<bool> stop_{false}, owned_{false}, failed_{false};
  std::mutex mu_;
  std::vector<std::vector<std::string>> calls_;
};

TEST(FileManagerBus, ShowItemsAsksTheFileManagerOnTheSessionBus) {
  kvtest::TempEnv env;
  std::string socket = env.path("runtime/bus");
  std::string address = "unix:path=" + socket;
  std::string listen = "--address=" + address;
  // With --nofork the spawned process remains the daemon itself, so the pid kept here is the one
  // to signal and reap at the end.
  const char* argv[] = {"dbus-daemon", "--session",    "--nofork",
                        "--nopidfile", listen.c_str(), nullptr};
  pid_t daemon = 0;
  if (posix_spawnp(&daemon, "dbus-daemon", nullptr, nullptr, const_cast<char**>(argv), environ) !=
      0)
    GTEST_SKIP() << "dbus-daemon cannot be started";
  // A successful spawn does not mean the daemon is listening yet; its socket file is the sign,
  // awaited for about five seconds.
  for (int i = 0; i < 200 && !std::filesystem::exists(socket); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  // Points session bus lookups at the private daemon, and so has to come before the first call to
  // show.
  env.set("DBUS_SESSION_BUS_ADDRESS", address);

  auto show = kv::os::real_desktop_calls().show_items;
  {
    FakeFileManager fm(address);
    ASSERT_TRUE(fm.ready()) << "the stand-in file manager did not get its bus name";
    ASSERT_TRUE(show({kv::os::file_uri("/data/My \"report\".pdf")}));
    // No waiting is needed, as the handler records before it replies. The space has become %20 and
    // each quote %22.
    EXPECT_EQ(fm.calls(),
              std::vector<std::vector<std::string>>{{"file:///data/My%20%22report%22.pdf"}});
  }
  // The file manager has left the bus: the call fails with the bus's words, for the caller's
  // fallback.
  auto gone = show({kv::os::file_uri("/data/My \"report\".pdf")});
  ASSERT_FALSE(gone);
  EXPECT_FALSE(gone.error().text.empty());

  kill(daemon, SIGTERM);
  // Collects the ended daemon so that it does not stay behind as a zombie of the test program.
  waitpid(daemon, nullptr, 0);
}

}  // namespace

#else

// Carries the same name as the real test, so a build without GIO reports it as skipped instead of
// lacking it.
TEST(FileManagerBus, ShowItemsAsksTheFileManagerOnTheSessionBus) {
  GTEST_SKIP() << "built without GIO (no window shell in this build)";
}

#endif
