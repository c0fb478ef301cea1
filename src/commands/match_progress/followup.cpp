/*
 * Adds a hand-written note to a work order and answers with the record as JSON. The command checks
 * the text length before it asks for the pool; add_work_order_followup then runs the gate, the
 * commit and the image store in that order. The images need the id that the commit returns, and by
 * then the record stands, so an image failure cannot undo it.
 */
#include "commands/match_progress/followup.hpp"

#include "commands/list_bounds.hpp"
#include "commands/match_progress/access.hpp"
#include "commands/match_progress/progress_record.hpp"
#include "commands/text_bounds.hpp"
#include "domain/pool.hpp"
#include "utils/time.hpp"

namespace corvalen {

AppResult<ProgressRecord> add_work_order_followup(const db::PoolHandle& pool, std::int64_t order_id,
                                                  const std::string& content,
                                                  const std::vector<std::string>& image_paths) {
  // Taken before the gate: the record's time and the work order's new updated_at.
  const std::string record_time = timefmt::local_db_time();
  if (auto gate = check_work_order_access(pool, order_id, false); !gate) return fail(gate.error());
  const sync::NewProgressRecord record{.record_time = record_time, .raw_input_text = content};
  // Without a new_score argument the commit moves only the work order's updated_at and leaves its
  // match score alone.
  auto id = commit_progress_record(pool, order_id, record);
  if (!id) return fail(id.error());
  store_progress_images(pool, *id, image_paths, "[手动跟进]");
  // Built from the values just written instead of a second read; fields not set here keep their
  // defaults.
  ProgressRecord written;
  written.id = *id;
  written.match_work_order_id = order_id;
  written.record_time = record_time;
  written.raw_input_text = content;
  return written;
}

void register_match_progress_followup_commands(Catalogue& catalogue) {
  catalogue.add("add_work_order_followup", CommandKind::Task, [](CommandCall& call) -> CommandOutcome {
    auto order_id = call.args.required<std::int64_t>("orderId");
    auto content = call.args.required<std::string>("content");
    auto image_paths = call.args.required_path_list("imagePaths", list_bounds::kAiImages);
    if (text_bounds::over(content, text_bounds::kProgressTextChars))
      return reject(text_bounds::too_long("文字描述", text_bounds::kProgressTextChars));
    auto pool = get_pool(call.shared_pool());
    if (!pool) return reject(pool.error());
    auto record = add_work_order_followup(*pool, order_id, content, image_paths);
    if (!record) return reject(record.error());
    return progress_record_json(*record);
  });
}

}  // namespace corvalen
