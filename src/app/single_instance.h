#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GDBusMethodInvocation GDBusMethodInvocation;
typedef struct _GVariant GVariant;

namespace vornek {

// One program per user session: two of them would both move the applications onto their own
// taps, and the one that quits last would leave the other "running" with nothing to process.
//
// The first instance owns a well-known name on the session bus and serves one method there;
// a later one finds the name taken, hands its command line to the owner (which presents its
// window) and exits. The bus releases the name when its owner's connection closes, however the
// process ended, so a killed instance never blocks the next start. Without a session bus every
// instance runs alone, as before.
//
// Threading: main thread. The handler runs on the main context, like any GLib callback.
class SingleInstance {
 public:
  static constexpr const char* kBusName = "com.zentrolabs.eq";
  static constexpr const char* kObjectPath = "/com/zentrolabs/eq";
  static constexpr const char* kInterface = "com.zentrolabs.eq.Instance";

  enum class Role {
    primary,    // we own the name and receive the command lines of later starts
    secondary,  // another instance owns it: forward() and exit
    alone,      // no session bus (or it refused us): run without the guarantee
  };

  // What a start that does not claim the name (the launcher) learns from handing over.
  enum class Handover {
    forwarded,     // a running instance took the arguments
    noInstance,    // nobody owns the name (or there is no session bus): start the program
    notAnswering,  // the owner did not take them within the timeout
  };

  // Hands `arguments` to the instance owning `name` on `bus` (the session bus when null), if one
  // runs: one bus round trip, and no name claimed, so that the launcher can exit at once or
  // start the program, which claims the name itself (and still forwards if it loses a race).
  static Handover forwardToRunning(const std::vector<std::string>& arguments,
                                   GDBusConnection* bus = nullptr,
                                   const std::string& name = kBusName,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // Claims `name` on `bus` (the session bus when null). Blocks for at most a bus round trip.
  static std::unique_ptr<SingleInstance> claim(GDBusConnection* bus = nullptr,
                                               const std::string& name = kBusName);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  Role role() const { return ownRole; }

  // Primary: what to do with the command line (without the program name) of a later start.
  // Calls that arrive before a handler is set are answered and dropped.
  void setHandler(std::function<void(const std::vector<std::string>& arguments)> handler);

  // Secondary: hands the arguments to the primary and waits for its answer. False when the
  // primary did not take them (gone meanwhile, or stuck beyond `timeout`).
  bool forward(const std::vector<std::string>& arguments,
               std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  SingleInstance() = default;
  static void onMethodCall(GDBusConnection*, const char*, const char*, const char*,
                           const char* method, GVariant* parameters,
                           GDBusMethodInvocation* invocation, void* self);

  Role ownRole = Role::alone;
  GDBusConnection* connection = nullptr;
  unsigned registration = 0;
  std::string name;
  std::function<void(const std::vector<std::string>&)> handler;
};

}  // namespace vornek
