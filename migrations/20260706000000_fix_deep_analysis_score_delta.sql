-- The first record of a work order made from a deep analysis carries the score itself, not a change.
UPDATE match_progress_records SET score_delta = 0
WHERE is_ai_generated = 1
  AND raw_input_text IS NULL
  AND ai_advice IS NULL
  AND score_delta > 0;
