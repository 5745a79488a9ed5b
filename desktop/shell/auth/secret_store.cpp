#include "auth/secret_store.h"

#include <libsecret/secret.h>

#include <fmt/format.h>

#include <memory>

#include "common/unicode_text.h"

namespace norvane {

namespace {

constexpr char kService[] = "com.norvane.app";

const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      kService,
      // The item is found by service and account alone, as other Secret Service tools see it.
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &kSchema;
}

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct HashUnref {
  void operator()(GHashTable* p) const { g_hash_table_unref(p); }
};
struct ValueUnref {
  void operator()(SecretValue* p) const { secret_value_unref(p); }
};
using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, HashUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// Takes the error's description and frees it.
std::string take_message(GError* error) {
  std::string message = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return message;
}

// The shared connection to the Secret Service, with its transfer session open, so an
// unreachable service shows up here rather than as a read or write failure.
Result<ServicePtr> connect() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (service == nullptr) {
    return Error{fmt::format("Keychain init failed: {}", take_message(error))};
  }
  return ServicePtr(service);
}

AttributesPtr attributes(const std::string& account) {
  return AttributesPtr(
      secret_attributes_build(schema(), "service", kService, "account", account.c_str(), nullptr));
}

// No call here may unlock anything: an unlock shows a prompt that waits on the user (or fails
// with no word when dismissed), and the token is read on every request the panel makes.
constexpr char kLocked[] = "the keyring is locked; unlock it and try again";

struct ItemsFree {
  void operator()(GList* p) const { g_list_free_full(p, g_object_unref); }
};
using ItemsPtr = std::unique_ptr<GList, ItemsFree>;

// The account's items in every collection, locked ones included, without unlocking any; the
// secrets of the unlocked ones are loaded.
Result<ItemsPtr> find_items(SecretService* service, const std::string& account) {
  GError* error = nullptr;
  GList* items = secret_service_search_sync(
      service, schema(), attributes(account).get(),
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      &error);
  if (error != nullptr) {
    g_list_free_full(items, g_object_unref);
    return Error{take_message(error)};
  }
  return ItemsPtr(items);
}

bool any_locked(GList* items) {
  for (GList* i = items; i != nullptr; i = i->next) {
    if (secret_item_get_locked(SECRET_ITEM(i->data))) return true;
  }
  return false;
}

// Whether new items would land in a locked collection (storing there would ask to unlock it).
Result<bool> default_collection_locked(SecretService* service) {
  GError* error = nullptr;
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  if (error != nullptr) return Error{take_message(error)};
  if (collection == nullptr) return false;
  const bool locked = secret_collection_get_locked(collection);
  g_object_unref(collection);
  return locked;
}

}  // namespace

Result<std::optional<std::string>> read_secret(const std::string& account) {
  auto service = connect();
  if (!service) return Error{service.error()};
  auto items = find_items(service.value().get(), account);
  if (!items) return Error{fmt::format("Keychain read failed: {}", items.error())};
  SecretValue* value = nullptr;
  for (GList* i = items.value().get(); i != nullptr && value == nullptr; i = i->next) {
    if (!secret_item_get_locked(SECRET_ITEM(i->data)))
      value = secret_item_get_secret(SECRET_ITEM(i->data));
  }
  if (value == nullptr) {
    if (any_locked(items.value().get()))
      return Error{fmt::format("Keychain read failed: {}", kLocked)};
    return std::optional<std::string>();
  }
  const ValuePtr held(value);
  gsize length = 0;
  const gchar* data = secret_value_get(value, &length);
  std::string text(data, length);
  // The token travels to the page as JSON text: bytes that are not UTF-8 cannot.
  if (!is_valid_utf8(text)) {
    return Error{"Keychain read failed: the stored value is not UTF-8 text"};
  }
  return std::optional<std::string>(std::move(text));
}

Status store_secret(const std::string& account, const std::string& value) {
  auto service = connect();
  if (!service) return Error{service.error()};
  const auto locked = default_collection_locked(service.value().get());
  if (!locked) return Error{fmt::format("Keychain write failed: {}", locked.error())};
  if (locked.value()) return Error{fmt::format("Keychain write failed: {}", kLocked)};
  ValuePtr secret(secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain"));
  const std::string label = fmt::format("Norvane {}", account);
  GError* error = nullptr;
  if (!secret_service_store_sync(service.value().get(), schema(), attributes(account).get(),
                                 SECRET_COLLECTION_DEFAULT, label.c_str(), secret.get(), nullptr,
                                 &error)) {
    return Error{fmt::format("Keychain write failed: {}", take_message(error))};
  }
  return ok_status();
}

Status clear_secret(const std::string& account) {
  auto service = connect();
  if (!service) return Error{service.error()};
  auto items = find_items(service.value().get(), account);
  if (!items) return Error{fmt::format("Keychain delete failed: {}", items.error())};
  if (any_locked(items.value().get()))
    return Error{fmt::format("Keychain delete failed: {}", kLocked)};
  GError* error = nullptr;
  // FALSE without an error means no item matched: already removed.
  if (!secret_service_clear_sync(service.value().get(), schema(), attributes(account).get(),
                                 nullptr, &error) &&
      error != nullptr) {
    return Error{fmt::format("Keychain delete failed: {}", take_message(error))};
  }
  return ok_status();
}

}  // namespace norvane
