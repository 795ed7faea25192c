#include "app/single_instance.h"

#include <gio/gio.h>

namespace vornek {

namespace {

constexpr const char* kIntrospection =
    "<node><interface name='com.zentrolabs.eq.Instance'>"
    "<method name='CommandLine'><arg type='as' name='arguments' direction='in'/></method>"
    "</interface></node>";

// RequestName's flag and answers (numbered as the D-Bus standard numbers them).
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;

// Calls CommandLine on the owner of `name`; the reply, or null with `error` set.
GVariant* callCommandLine(GDBusConnection* connection, const std::string& name,
                          const std::vector<std::string>& arguments,
                          std::chrono::milliseconds timeout, GError** error) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  for (const std::string& a : arguments) {
    // The bus carries only valid UTF-8; an argument that is not would fail the whole call.
    if (g_utf8_validate(a.c_str(), -1, nullptr)) g_variant_builder_add(&builder, "s", a.c_str());
  }
  return g_dbus_connection_call_sync(
      connection, name.c_str(), SingleInstance::kObjectPath, SingleInstance::kInterface,
      "CommandLine", g_variant_new("(as)", &builder), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
      int(timeout.count()), nullptr, error);
}

}  // namespace

SingleInstance::Handover SingleInstance::forwardToRunning(const std::vector<std::string>& arguments,
                                                          GDBusConnection* bus,
                                                          const std::string& name,
                                                          std::chrono::milliseconds timeout) {
  GDBusConnection* connection = nullptr;
  if (bus) {
    connection = G_DBUS_CONNECTION(g_object_ref(bus));
  } else {
    GError* error = nullptr;
    connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (error) g_error_free(error);
    if (!connection) return Handover::noInstance;  // no session bus: the program runs alone
  }
  GError* error = nullptr;
  GVariant* reply = callCommandLine(connection, name, arguments, timeout, &error);
  g_object_unref(connection);
  if (reply) {
    g_variant_unref(reply);
    return Handover::forwarded;
  }
  // Nobody owns the name (or the owner went away meanwhile, or the bus closed on us): the
  // program starts and claims it. A timeout or any other answer means an owner that is stuck.
  Handover result = Handover::notAnswering;
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
      g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED)) {
    result = Handover::noInstance;
  }
  g_error_free(error);
  return result;
}

std::unique_ptr<SingleInstance> SingleInstance::claim(GDBusConnection* bus,
                                                      const std::string& name) {
  std::unique_ptr<SingleInstance> self(new SingleInstance());
  self->name = name;
  if (bus) {
    self->connection = G_DBUS_CONNECTION(g_object_ref(bus));
  } else {
    GError* error = nullptr;
    self->connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (error) g_error_free(error);
    if (!self->connection) return self;
  }

  // The object is served before the name is ours, so a start racing ours finds it answering.
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {&SingleInstance::onMethodCall, nullptr, nullptr, {}};
  self->registration = g_dbus_connection_register_object(
      self->connection, kObjectPath, node->interfaces[0], &vtable, self.get(), nullptr, nullptr);
  g_dbus_node_info_unref(node);

  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      self->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", name.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!reply) {
    g_error_free(error);
    return self;  // a bus that refuses names: alone
  }
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  self->ownRole =
      answer == kPrimaryOwner || answer == kAlreadyOwner ? Role::primary : Role::secondary;
  if (self->ownRole == Role::secondary && self->registration) {
    g_dbus_connection_unregister_object(self->connection, self->registration);
    self->registration = 0;
  }
  return self;
}

SingleInstance::~SingleInstance() {
  if (!connection) return;
  if (registration) g_dbus_connection_unregister_object(connection, registration);
  if (ownRole == Role::primary) {
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "ReleaseName", g_variant_new("(s)", name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 1000,
        nullptr, nullptr);
    if (reply) g_variant_unref(reply);
  }
  g_object_unref(connection);
}

void SingleInstance::setHandler(std::function<void(const std::vector<std::string>&)> h) {
  handler = std::move(h);
}

bool SingleInstance::forward(const std::vector<std::string>& arguments,
                             std::chrono::milliseconds timeout) {
  if (ownRole != Role::secondary || !connection) return false;
  GVariant* reply = callCommandLine(connection, name, arguments, timeout, nullptr);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

void SingleInstance::onMethodCall(GDBusConnection*, const char*, const char*, const char*,
                                  const char* method, GVariant* parameters,
                                  GDBusMethodInvocation* invocation, void* userdata) {
  auto* self = static_cast<SingleInstance*>(userdata);
  if (g_strcmp0(method, "CommandLine") != 0) {
    g_dbus_method_invocation_return_dbus_error(
        invocation, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
    return;
  }
  std::vector<std::string> arguments;
  GVariantIter* iter = nullptr;
  g_variant_get(parameters, "(as)", &iter);
  const char* a = nullptr;
  while (g_variant_iter_next(iter, "&s", &a)) arguments.emplace_back(a);
  g_variant_iter_free(iter);
  // Answered first: the caller is waiting to exit, and the handler may open a window.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (self->handler) self->handler(arguments);
}

}  // namespace vornek
