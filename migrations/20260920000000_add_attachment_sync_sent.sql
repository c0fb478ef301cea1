CREATE TABLE IF NOT EXISTS attachment_sync_sent (
    receiver_id INTEGER NOT NULL,
    attachment_uid TEXT NOT NULL,
    content_hash TEXT NOT NULL,
    sent_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime')),
    PRIMARY KEY (receiver_id, attachment_uid, content_hash)
);
