DELETE FROM ai_deep_analysis_results
WHERE rowid NOT IN (
    SELECT MAX(rowid) FROM ai_deep_analysis_results GROUP BY initiator_id, target_id
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_deep_analysis_unique_pair ON ai_deep_analysis_results (initiator_id, target_id);
