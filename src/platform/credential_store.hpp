// The credential store: small secrets (master key, pepper, login token, sync keys, device id)
// addressed by a service name and an account name. Two backends: the desktop's Secret Service
// through libsecret, and a JSON file of mode 0600 in the application data folder for machines
// without a keyring (and for tests). Callers always tell "no such entry" (CredentialError::NoEntry)
// apart from a store that cannot answer (Unavailable): only the first may lead to creating a new
// secret. Backends are thread-safe; the file backend also serialises processes with a lock file.
//
// Backend choice, read on every call of credential_store(): CORVALEN_CREDENTIAL_STORE=file or
// =secret-service forces one; unset (or any other value), the Secret Service is used when it
// answers a probe (made once per process) and the file otherwise.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace corvalen::platform {

struct CredentialError {
  enum class Kind {
    NoEntry,       // the store answered: there is no such entry
    InvalidEntry,  // the entry cannot be addressed (bad service or account name)
    Unavailable,   // the store could not be reached or read
  };
  Kind kind;
  std::string message;  // the store's own text, never a secret

  bool no_entry() const { return kind == Kind::NoEntry; }
  static CredentialError no_such_entry() { return {Kind::NoEntry, "No matching entry found in secure storage"}; }
  static CredentialError invalid(std::string m) { return {Kind::InvalidEntry, std::move(m)}; }
  static CredentialError unavailable(std::string m) { return {Kind::Unavailable, std::move(m)}; }
};

template <typename T>
using CredentialResult = std::expected<T, CredentialError>;

class CredentialStore;

// One addressed entry of a store. Cheap to copy; holds a reference to its store.
class CredentialEntry {
 public:
  // The secret text; NoEntry when absent, Unavailable when the store cannot answer.
  CredentialResult<std::string> get_password() const;
  // Creates or replaces the secret.
  CredentialResult<void> set_password(std::string_view secret) const;
  // Deletes the entry; NoEntry when there was none.
  CredentialResult<void> delete_credential() const;

  const std::string& service() const { return service_; }
  const std::string& account() const { return account_; }

 private:
  friend class CredentialStore;
  CredentialEntry(CredentialStore& store, std::string service, std::string account)
      : store_(&store), service_(std::move(service)), account_(std::move(account)) {}
  CredentialStore* store_;
  std::string service_;
  std::string account_;
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Addresses an entry; InvalidEntry when the service or account is empty or holds control
  // characters.
  CredentialResult<CredentialEntry> entry(std::string_view service, std::string_view account);
  // "file" or "secret-service".
  virtual std::string_view backend_name() const = 0;

 protected:
  friend class CredentialEntry;
  virtual CredentialResult<std::string> read(const std::string& service, const std::string& account) = 0;
  virtual CredentialResult<void> write(const std::string& service, const std::string& account,
                                       std::string_view secret) = 0;
  virtual CredentialResult<void> remove(const std::string& service, const std::string& account) = 0;
};

// The file backend. `locate` gives the file's path on every call (so a changed data folder is
// followed); a file that cannot be parsed makes every call Unavailable and is never overwritten.
// A read answers from the file as this store last read it while the path still names that very
// file unchanged (the same inode, held open so that it cannot be reused, with the same size and
// times): every write, here or in another process, replaces the file by a rename, so a lookup costs
// one stat instead of a lock, a read and a parse. Its own writes drop what it held.
class FileCredentialStore : public CredentialStore {
 public:
  using Locator = std::function<std::expected<std::filesystem::path, std::string>()>;
  explicit FileCredentialStore(Locator locate);
  explicit FileCredentialStore(std::filesystem::path file);
  ~FileCredentialStore() override;
  std::string_view backend_name() const override { return "file"; }

 protected:
  CredentialResult<std::string> read(const std::string& service, const std::string& account) override;
  CredentialResult<void> write(const std::string& service, const std::string& account,
                               std::string_view secret) override;
  CredentialResult<void> remove(const std::string& service, const std::string& account) override;

 private:
  struct HeldFile;
  std::mutex mutex_;
  Locator locate_;
  std::unique_ptr<HeldFile> held_;  // the file as last read, while it is still the one at its path
};

// The Secret Service backend (items of the generic schema with the attributes "service" and
// "username", in the default collection).
class SecretServiceCredentialStore : public CredentialStore {
 public:
  std::string_view backend_name() const override { return "secret-service"; }
  // Whether a Secret Service answers on the session bus (a lookup that returns without error).
  static bool answers();

 protected:
  CredentialResult<std::string> read(const std::string& service, const std::string& account) override;
  CredentialResult<void> write(const std::string& service, const std::string& account,
                               std::string_view secret) override;
  CredentialResult<void> remove(const std::string& service, const std::string& account) override;
};

// The file of the default file backend: app_data_dir()/"credentials.json".
std::expected<std::filesystem::path, std::string> default_credential_file();

// The process's store, chosen as described at the top of this header.
CredentialStore& credential_store();

// How many writes and deletions entries of any store of this process have made (counted when each
// returns, whether or not it succeeded). A reader that keeps secrets it read takes this count
// before reading and reads again once it has moved.
std::uint64_t credential_writes();

}  // namespace corvalen::platform
