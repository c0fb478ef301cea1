#include "models/contact_words.hpp"

#include <array>

namespace corvalen::models {
namespace {

constexpr std::array<std::string_view, 58> kWords = {
    // "None" as agencies write it.
    "\u65E0", "\u6CA1\u6709", "\u6682\u65E0", "\u6CA1", "\u65E0\u5FAE\u4FE1", "\u6CA1\u6709\u5FAE\u4FE1",
    "\u6682\u65E0\u5FAE\u4FE1", "\u65E0qq", "\u6CA1\u6709qq", "\u672A\u77E5", "\u4E0D\u8BE6", "\u672A\u7559",
    "\u672A\u586B", "\u672A\u63D0\u4F9B", "\u4E0D\u6E05\u695A", "\u7A7A", "none", "n/a", "na", "nil", "null", "no",
    "nothing", "0",
    // The same in Traditional characters, as lists kept in Taiwan or Hong Kong write them.
    "無", "沒有", "暫無", "沒", "無微信", "沒有微信", "暫無微信", "無qq", "沒有qq", "不詳",
    // The id is the phone number, which the phone's own hash already stands for; the words
    // themselves are no one's id (every such client of a sheet would otherwise be a duplicate of
    // the first one stored).
    "同手机", "同手机号", "同手机号码", "同电话", "同电话号码", "同号", "同号码", "手机同号", "电话同号", "微信同手机",
    "微信同号", "同手機", "同手機號", "同手機號碼", "同電話", "同號", "同號碼", "手機同號", "微信同號",
    "同電話號碼", "電話同號", "微信同手機"};

}  // namespace

std::span<const std::string_view> placeholder_id_words() { return kWords; }

}  // namespace corvalen::models
