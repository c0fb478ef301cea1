// Work orders with progress records, driven through the dispatcher: the administrator logged in
// with a work order between two of its clients, picture files in a folder of their own, and
// readers of the records, attachments and work-order columns the progress commands write.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "work_orders_fixture.hpp"

namespace corvalen::test {

class ProgressWork : public WorkOrders {
 protected:
  void SetUp() override {
    WorkOrders::SetUp();
    login_admin();
    me = admin().matcher_db_id;
    order = work_order_between(member(me, "林晓雨", "1990-06-15", "female"), member(me, "陈志远"), me);
  }

  IpcReply follow_up(std::int64_t id, const std::string& content, std::vector<std::string> images = {}) {
    return call("add_work_order_followup", {{"orderId", id}, {"content", content}, {"imagePaths", images}});
  }
  IpcReply analyze(std::int64_t id, nlohmann::json input = nullptr, std::vector<std::string> images = {}) {
    nlohmann::json args = {{"jwtToken", admin().token}, {"workOrderId", id}, {"imagePaths", images}};
    if (!input.is_null()) args["inputText"] = input;
    return call("analyze_match_progress", args);
  }

  // A file with these bytes in the test's picture folder; returns its path.
  std::string picture(const std::string& name, const std::string& bytes) {
    std::filesystem::create_directories(pictures);
    std::filesystem::path p = pictures / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  static std::string file_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::filesystem::path data_dir() const { return home.path() / "data" / "com.vantlor.engine"; }

  // "seq|is_ai_generated|raw_input_text|extracted_progress|score_delta" of the work order's
  // records in seq order; NULL written as "NULL".
  std::vector<std::string> records(std::int64_t id) {
    std::vector<std::string> out;
    auto conn = pool()->acquire();
    auto st = (*conn)->prepare(
        "SELECT coalesce(seq, 'NULL') || '|' || is_ai_generated || '|' || coalesce(raw_input_text, 'NULL') || '|' || "
        "coalesce(extracted_progress, 'NULL') || '|' || score_delta FROM match_progress_records "
        "WHERE match_work_order_id = ? ORDER BY seq, id");
    st->bind(1, id);
    while (*st->step()) out.push_back(st->get_text(0));
    return out;
  }
  // "score|updated_at" of a work order ("NULL" for no score).
  std::string stamp(std::int64_t id) {
    return text("SELECT coalesce(ai_match_score, 'NULL') || '|' || updated_at FROM match_work_orders WHERE id = ?", id)
        .value_or("");
  }
  // "file_name|file_path|file_type|file_size" of a record's attachments, in insertion order.
  std::vector<std::string> attachments_of(std::int64_t record_id) {
    std::vector<std::string> out;
    auto conn = pool()->acquire();
    auto st = (*conn)->prepare(
        "SELECT file_name || '|' || file_path || '|' || file_type || '|' || file_size FROM attachments "
        "WHERE entity_type = 'work_order_progress' AND entity_id = ? ORDER BY id");
    st->bind(1, record_id);
    while (*st->step()) out.push_back(st->get_text(0));
    return out;
  }

  std::int64_t me = 0;
  std::int64_t order = 0;
  std::filesystem::path pictures = home.path() / "pictures";
};

}  // namespace corvalen::test
