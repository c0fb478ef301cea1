CREATE TABLE IF NOT EXISTS client_backfill_marks (
    client_uid TEXT PRIMARY KEY,
    backfill_version INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime'))
);
