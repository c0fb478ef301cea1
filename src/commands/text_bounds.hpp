// The longest text each command stores (or hands to the model) for each of its fields, counted in
// characters (code points), and the one refusal every such bound answers with. Each bound is far
// above what the page's input for the field takes (where the page has an input with a limit of its
// own, the two are the same number) or what a reply of the model holds, so that only a runaway or
// hostile value is refused, before anything is written; without them one call could store
// megabytes that every read of the timeline, the work orders or the logs then carries. The bounds
// of a member record's own fields are those of commands/crm/member_bounds. Pure.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace corvalen::text_bounds {

// A word from a fixed set, a date, a type or a name the page picks (service-record types and
// packages, statuses, the timeline's entity and action types, an operator's name, an attachment's
// purpose, an AI-read mark's time).
inline constexpr std::size_t kShortChars = 100;

// The timeline (add_activity_log): a note's text, which the note dialog takes up to this length,
// and its metadata, which for an edit holds the old and the new value of every changed field.
inline constexpr std::size_t kTimelineNoteChars = 5000;
inline constexpr std::size_t kTimelineMetadataChars = 100000;

// Notes of a service record, of a status change and of a work order, as their dialogs take them.
inline constexpr std::size_t kNoteChars = 2000;
// A work order's termination reason (the page picks one of four; a peer may add words to it).
inline constexpr std::size_t kTerminationReasonChars = 200;
// What a matchmaker writes about a step of a work order (a follow-up, the text of a progress
// analysis): the page's input takes this much.
inline constexpr std::size_t kProgressTextChars = 5000;
// Each text of the model that a command stores: a progress analysis' reading, advice and script, a
// deep analysis' report and pitch script (the prompts ask for a few hundred characters).
inline constexpr std::size_t kModelTextChars = 10000;

// An attachment's description, as its table's input takes it, and a name given to its file (the
// longest name a file system gives a file, which every reader of attachment names accepts).
inline constexpr std::size_t kAttachmentDescriptionChars = 500;
inline constexpr std::size_t kAttachmentNameChars = 255;

// A member folder's name (its own message, see validate_folder_name).
inline constexpr std::size_t kFolderNameChars = 100;

// Matchmakers: the name an invitation gives its placeholder (the invitation dialog's input), a
// matchmaker's name as the edit form or the cloud gives it, its phone and its avatar's address.
inline constexpr std::size_t kInvitationNameChars = 20;
inline constexpr std::size_t kMatchmakerNameChars = 50;
inline constexpr std::size_t kMatchmakerPhoneChars = 50;
inline constexpr std::size_t kMatchmakerAvatarChars = 2000;

// The page's error reports (log_client_error, log_error_to_console).
inline constexpr std::size_t kErrorTypeChars = 200;
inline constexpr std::size_t kErrorMessageChars = 10000;
inline constexpr std::size_t kErrorStackChars = 50000;
inline constexpr std::size_t kErrorRouteChars = 2000;
inline constexpr std::size_t kErrorReportChars = 100000;

// What the profile extraction sends the model: the text (pasted, the client's unread notes, the
// text of documents, together) and the client's current profile as JSON text (a record at every
// bound of its fields fits).
inline constexpr std::size_t kExtractionTextChars = 100000;
inline constexpr std::size_t kProfileJsonChars = 500000;
// A column header of a spreadsheet whose headers the model maps, and its sample rows' cells all
// together (the page sends two rows; a sheet's cell holds at most 32,767 characters).
inline constexpr std::size_t kSheetHeaderChars = 200;
inline constexpr std::size_t kSheetSampleChars = 200000;

// UNKNOWN_ERROR "{field}过长（最多 {max_chars} 个字符）", the field by the page's word for it.
AppError too_long(std::string_view field, std::size_t max_chars);
// UNKNOWN_ERROR "{field}条目过多（最多 {max_entries} 项）".
AppError too_many_entries(std::string_view field, std::size_t max_entries);

// Whether `value` holds more than `max_chars` characters (counted only when its bytes do not
// decide it).
bool over(std::string_view value, std::size_t max_chars);

// One text of a command's input with its field's word and bound; an absent value passes.
struct Text {
  std::string_view field;
  std::optional<std::string_view> value;
  std::size_t max_chars;

  Text(std::string_view f, std::string_view v, std::size_t max) : field(f), value(v), max_chars(max) {}
  Text(std::string_view f, const char* v, std::size_t max) : field(f), value(v), max_chars(max) {}
  Text(std::string_view f, const std::string& v, std::size_t max) : field(f), value(v), max_chars(max) {}
  Text(std::string_view f, const std::optional<std::string>& v, std::size_t max) : field(f), max_chars(max) {
    if (v) value = *v;
  }
};

// The refusal of the first text past its bound, or none.
std::optional<AppError> first_too_long(std::initializer_list<Text> texts);

// A spreadsheet sent to the model for its header mapping: the refusal of the first header past
// kSheetHeaderChars ("表头"), or of sample cells past kSheetSampleChars together ("示例数据"), or none.
std::optional<AppError> sheet_too_long(const std::vector<std::string>& headers,
                                       const std::vector<std::vector<std::string>>& rows);

}  // namespace corvalen::text_bounds
