// The application's own updater, as the page drives it through the shell calls "updater|check",
// "updater|download_and_install" and "process|restart": the update manifest of the cloud service,
// the package download, the minisign (Ed25519) signature check against the public keys built into
// this executable, the replacement of the installed program, and the restart.
//
// Nothing of a package is written where it could run, or run, before its signature verified. The
// trusted keys are compiled in (CORVALEN_UPDATE_PUBKEY); a build configured with
// CORVALEN_TRUST_TEST_UPDATE_KEY also trusts the test key that corvalen-cloud signs with, so no
// file or reply can add a key at run time.
//
// This build is installed as one executable file (the front end is embedded), so installing
// means replacing that file in place: a new file beside it, then a rename over it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "utils/crypto.hpp"

namespace corvalen::updater {

// A minisign public key: its 8-byte key id and the Ed25519 key.
struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Reads a public key given as the key file's text ("untrusted comment: ..." and the key line), as
// the Base64 of that text, or as the key line alone.
std::expected<PublicKey, std::string> parse_public_key(std::string_view text);

// The keys this executable trusts for the package at `package_url`: the release key, and in builds
// configured with CORVALEN_TRUST_TEST_UPDATE_KEY also the stand-in's test key, but only for a package
// served from this machine's loopback address. The test key's private half is public, so a package
// from anywhere else must never be accepted under it.
std::vector<PublicKey> trusted_keys(std::string_view package_url);

// True for an http(s) address whose host is 127.0.0.1, localhost or [::1].
bool is_loopback_url(std::string_view url);

// Checks a minisign signature (the Base64 of the signature file's text, or that text) of `package`
// against `keys`: the key id must name one of them, the signature ("Ed" of the bytes or "ED" of
// their BLAKE2b-512) and the global signature over the trusted comment must both verify.
std::expected<void, std::string> verify_package(crypto::ByteView package, std::string_view signature,
                                                std::span<const PublicKey> keys);

// What the manifest offers.
struct UpdateOffer {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;
};

// "linux" and the processor architecture ("x86_64", "aarch64", ...), as the manifest path names them.
std::string_view update_target();
std::string_view update_arch();

// Asks "{base}/api/v1/system/app-versions/update.json" for the running version: 204 means no
// update, 200 a manifest {version, notes, pub_date, url, signature}. An offered version not newer
// than `current_version` counts as none.
std::expected<std::optional<UpdateOffer>, std::string> fetch_update_offer(std::string_view base_url,
                                                                          std::string_view current_version);
// The manifest of a 200 answer: refused without a version, an HTTP address or a signature; none
// when the version offered is not newer than `current_version`.
std::expected<std::optional<UpdateOffer>, std::string> read_update_manifest(std::string_view manifest,
                                                                            std::string_view current_version);

// Progress of a download: "Started" {contentLength (or null)}, "Progress" {chunkLength}, "Finished".
using ProgressSink = std::function<void(const nlohmann::json& event)>;

// Downloads the offer's package into memory (at most 512 MiB), reporting progress.
std::expected<std::string, std::string> download_package(const UpdateOffer& offer, const ProgressSink& progress);

// Replaces `target` with the verified package: a new file in the same folder (mode 0755, synced),
// renamed over it. When the folder cannot be written the package is kept as an executable file in
// `fallback_dir` and the error says where it is and how to install it by hand.
std::expected<void, std::string> install_package(std::string_view package, const std::filesystem::path& target,
                                                 const std::filesystem::path& fallback_dir,
                                                 std::string_view version);

// Downloads, verifies and installs `offer` over `target` (the order the page relies on).
std::expected<void, std::string> download_verify_install(const UpdateOffer& offer, std::span<const PublicKey> keys,
                                                         const std::filesystem::path& target,
                                                         const std::filesystem::path& fallback_dir,
                                                         const ProgressSink& progress);

// Whether `a` is a newer dotted version than `b` ("0.10.0" > "0.9.1"; a pre-release suffix after
// "-" sorts before the plain version).
bool is_newer_version(std::string_view a, std::string_view b);

// The restart the page asked for: the program to start again once the exit sequence has run.
void request_restart(std::filesystem::path program);
std::optional<std::filesystem::path> take_restart_request();

// Runs one of the updater's shell calls ("updater|check", "updater|download_and_install",
// "process|restart"); false for any other name. Slow work runs off the calling thread; `reply` is
// called exactly once, from any thread. Progress events go to the page as "updater-progress".
bool run_update_call(std::string_view name, AppHandle& app, std::function<void(Reply)> reply);

}  // namespace corvalen::updater
