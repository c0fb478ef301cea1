-- Local state of the end-to-end encrypted sync.

CREATE TABLE IF NOT EXISTS applied_sync_events (
    event_id TEXT PRIMARY KEY,
    sender_id INTEGER NOT NULL,
    event_type TEXT NOT NULL,
    member_id INTEGER,
    lamport_clock INTEGER NOT NULL,
    applied_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime'))
);
CREATE INDEX IF NOT EXISTS idx_applied_sync_events_member ON applied_sync_events (member_id, applied_at);
CREATE INDEX IF NOT EXISTS idx_applied_sync_events_sender ON applied_sync_events (sender_id, applied_at);
CREATE INDEX IF NOT EXISTS idx_applied_sync_events_lamport ON applied_sync_events (lamport_clock);

CREATE TABLE IF NOT EXISTS sync_metadata (
    matchmaker_id INTEGER PRIMARY KEY,
    lamport_clock INTEGER NOT NULL DEFAULT 0,
    last_sync_at TEXT,
    ephemeral_key_created_at TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime'))
);

CREATE TABLE IF NOT EXISTS sync_conflict_log (
    conflict_id TEXT PRIMARY KEY,
    event_id TEXT NOT NULL,
    member_id INTEGER,
    conflict_type TEXT NOT NULL,
    local_lamport_clock INTEGER NOT NULL,
    incoming_lamport_clock INTEGER NOT NULL,
    local_timestamp TEXT NOT NULL,
    incoming_timestamp TEXT NOT NULL,
    resolution TEXT NOT NULL,
    resolved_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime'))
);
CREATE INDEX IF NOT EXISTS idx_sync_conflict_log_member ON sync_conflict_log (member_id, resolved_at);
CREATE INDEX IF NOT EXISTS idx_sync_conflict_log_event ON sync_conflict_log (event_id);
CREATE INDEX IF NOT EXISTS idx_sync_conflict_log_resolved ON sync_conflict_log (resolved_at);

CREATE TABLE IF NOT EXISTS sync_uploaded_events (
    event_id TEXT PRIMARY KEY,
    uploaded_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime'))
);
CREATE INDEX IF NOT EXISTS idx_sync_uploaded_events_uploaded ON sync_uploaded_events (uploaded_at);
