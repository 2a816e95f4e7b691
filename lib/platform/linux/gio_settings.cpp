#include "platform/linux/gio_settings.h"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

namespace mivra::platform::gnome {
namespace {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct SchemaUnref {
  void operator()(GSettingsSchema* schema) const { g_settings_schema_unref(schema); }
};
struct SchemaKeyUnref {
  void operator()(GSettingsSchemaKey* key) const { g_settings_schema_key_unref(key); }
};
struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
struct KeyFileFree {
  void operator()(GKeyFile* file) const { g_key_file_free(file); }
};
struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};
using OwnedText = std::unique_ptr<gchar, GFree>;

// The type name of glib's keyfile backend (GSETTINGS_BACKEND=keyfile, or a desktop without dconf).
constexpr std::string_view kKeyfileBackendType = "GKeyfileSettingsBackend";

// A new instance of the backend GSettings uses by default: the default instance is shared by the
// process and keeps what it read.
GSettingsBackend* fresh_default_backend() {
  GSettingsBackend* shared = g_settings_backend_get_default();
  const GType type = G_OBJECT_TYPE(shared);
  g_object_unref(shared);
  return G_SETTINGS_BACKEND(g_object_new(type, nullptr));
}

std::string printed(GVariant* value) {
  const OwnedText text(g_variant_print(value, FALSE));
  return std::string(text.get());
}

// The keyfile group that holds the keys of the schema at `path` ("/system/proxy/http/" ->
// "system/proxy/http"), as the keyfile backend names it.
std::string keyfile_group(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  return std::string(path);
}

// A main context of the reading's own, the calling thread's default while the reading lives. The
// keyfile backend watches its file and GSettings delivers its signals through the thread's default
// context: without one of its own that is the process's global context, which the Qt event loop
// runs on the main thread, so the backend would reload its file there while this thread reads and
// frees it.
class PrivateMainContext {
 public:
  PrivateMainContext() : context_(g_main_context_new()) {
    g_main_context_push_thread_default(context_);
  }
  PrivateMainContext(const PrivateMainContext&) = delete;
  PrivateMainContext& operator=(const PrivateMainContext&) = delete;
  ~PrivateMainContext() {
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

 private:
  GMainContext* context_;
};

}  // namespace

struct SettingsReading::Backend {
  // First, so the backend below is made and dropped while it is the thread's default context.
  PrivateMainContext main_context;
  std::unique_ptr<GSettingsBackend, GObjectUnref> settings{fresh_default_backend()};
  // The keyfile backend answers a user value with the site default (or a locked site value) in its
  // place; its user file alone holds what the user set. Read once per reading.
  std::unique_ptr<GKeyFile, KeyFileFree> user_keyfile;

  Backend() {
    if (G_OBJECT_TYPE_NAME(settings.get()) != kKeyfileBackendType) return;
    gchar* filename = nullptr;
    g_object_get(settings.get(), "filename", &filename, nullptr);
    const OwnedText owned(filename);
    user_keyfile.reset(g_key_file_new());
    // A missing file holds no user value.
    if (filename != nullptr)
      (void)g_key_file_load_from_file(user_keyfile.get(), filename, G_KEY_FILE_NONE, nullptr);
  }

  std::optional<std::string> keyfile_user_value(GSettingsSchema* schema, std::string_view key,
                                                const GVariantType* type) const {
    const char* path = g_settings_schema_get_path(schema);
    if (path == nullptr) return std::nullopt;
    const OwnedText text(g_key_file_get_value(user_keyfile.get(), keyfile_group(path).c_str(),
                                              std::string(key).c_str(), nullptr));
    if (!text) return std::nullopt;
    std::unique_ptr<GVariant, VariantUnref> value(
        g_variant_parse(type, text.get(), nullptr, nullptr, nullptr));
    // An unquoted string, which the backend also accepts, is kept as written.
    return value ? printed(value.get()) : std::string(text.get());
  }
};

SettingsReading::SettingsReading() : backend_(std::make_unique<Backend>()) {}

SettingsReading::~SettingsReading() = default;

Result<SettingsKeyState> SettingsReading::key(std::string_view schema_id, std::string_view key) {
  const std::string id(schema_id);
  const std::string name(key);
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  const std::unique_ptr<GSettingsSchema, SchemaUnref> schema(
      source == nullptr ? nullptr : g_settings_schema_source_lookup(source, id.c_str(), TRUE));
  if (!schema) return Error{"No such schema \u201c" + id + "\u201d"};
  if (!g_settings_schema_has_key(schema.get(), name.c_str()))
    return Error{"No such key \u201c" + name + "\u201d"};
  const std::unique_ptr<GSettings, GObjectUnref> settings(
      g_settings_new_full(schema.get(), backend_->settings.get(), nullptr));
  SettingsKeyState state;
  state.writable = g_settings_is_writable(settings.get(), name.c_str()) != FALSE;
  if (backend_->user_keyfile) {
    const std::unique_ptr<GSettingsSchemaKey, SchemaKeyUnref> schema_key(
        g_settings_schema_get_key(schema.get(), name.c_str()));
    state.user_value = backend_->keyfile_user_value(
        schema.get(), key, g_settings_schema_key_get_value_type(schema_key.get()));
  } else if (GVariant* value = g_settings_get_user_value(settings.get(), name.c_str())) {
    const std::unique_ptr<GVariant, VariantUnref> owned(value);
    state.user_value = printed(value);
  }
  return state;
}

}  // namespace mivra::platform::gnome
