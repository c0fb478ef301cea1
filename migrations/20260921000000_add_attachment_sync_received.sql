CREATE TABLE IF NOT EXISTS attachment_sync_received (
    attachment_uid TEXT PRIMARY KEY,
    owner_client_uid TEXT NOT NULL,
    file_name TEXT NOT NULL,
    file_size INTEGER NOT NULL DEFAULT 0,
    mime_type TEXT,
    purpose TEXT,
    description TEXT,
    content_hash TEXT,
    created_at TEXT NOT NULL,
    thumbnail_path TEXT,
    source_event_id TEXT,
    received_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime'))
);
CREATE INDEX IF NOT EXISTS idx_attachment_sync_received_client ON attachment_sync_received (owner_client_uid);
