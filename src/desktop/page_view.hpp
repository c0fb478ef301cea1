// The page of a window: a WebKitWebView that loads the embedded front end from the "corvalen" app
// scheme (corvalen://app/index.html), runs the window's initialisation script at document start,
// keeps its website data in the instance's profile folder when it has one, and passes the page's
// IPC messages (script message handler "corvalen") to the caller; the page's alert and confirm are
// native message boxes. Main thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/dispatcher.hpp"
#include "shell/shell.hpp"

namespace corvalen::desktop {

inline constexpr std::string_view kAppScheme = "corvalen";
inline constexpr std::string_view kAppOrigin = "corvalen://app/";

// Receives the text of one IPC message of a page whose address is on the app origin.
using PageMessageHandler = std::function<void(WebKitWebView* view, std::string message)>;

// Creates the web view of `options` (not yet loading) with the app scheme, the script, the profile
// folder and the IPC handler. Messages from a page outside the app origin are logged and dropped.
WebKitWebView* create_page_view(const MainWindowOptions& options, PageMessageHandler on_message);

// Starts loading `options.url` from the app origin.
void load_app_page(WebKitWebView* view, std::string_view url);

// Runs `script` in the page; `done` (optional) gets the string form of its result, or none.
void run_page_script(WebKitWebView* view, const std::string& script,
                     std::function<void(std::optional<std::string>)> done = {});

// Runs `body` as the body of an async function in the page; `done` gets the JSON text of the value
// its promise resolved with, or none when it failed.
void run_page_async_function(WebKitWebView* view, const std::string& body,
                             std::function<void(std::optional<std::string>)> done);

// A reply whose value is a text longer than this crosses to the page in parts of about this size.
inline constexpr std::size_t kReplyPartBytes = std::size_t{1} << 20;

// The page-side calls the shell makes: the reply of request `id`, and an event. The reply is one
// script, or for a long text value the scripts of its parts ("window.__corvalenReplyPart(id,
// piece)", split between characters) and then the reply itself, whose value the page joins from
// the parts ("window.__corvalenTakeReplyParts(id)"). The value of the last script tells whether the
// page had its reply function. Any thread: the text is built off the window thread.
std::vector<std::string> reply_scripts(const nlohmann::json& id, const Reply& reply);
std::string event_script(std::string_view event, const nlohmann::json& payload);

// Writes a snapshot of the visible page to a PNG file; `done` gets whether it was written.
void save_page_snapshot(WebKitWebView* view, const std::string& png_path, std::function<void(bool)> done);

}  // namespace corvalen::desktop
