CREATE TABLE IF NOT EXISTS ai_deep_analysis_results (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    matchmaker_id INTEGER NOT NULL DEFAULT 1,
    initiator_id INTEGER NOT NULL REFERENCES members(id) ON DELETE CASCADE,
    target_id INTEGER NOT NULL REFERENCES members(id) ON DELETE CASCADE,
    score INTEGER NOT NULL DEFAULT 0,
    analysis TEXT NOT NULL DEFAULT '',
    pitch_script TEXT NOT NULL DEFAULT '',
    created_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime'))
);
CREATE INDEX IF NOT EXISTS idx_deep_analysis_matchmaker ON ai_deep_analysis_results (matchmaker_id);
CREATE INDEX IF NOT EXISTS idx_deep_analysis_initiator ON ai_deep_analysis_results (initiator_id);
CREATE INDEX IF NOT EXISTS idx_deep_analysis_target ON ai_deep_analysis_results (target_id);
