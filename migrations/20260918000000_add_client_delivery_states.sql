CREATE TABLE IF NOT EXISTS client_delivery_states (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    client_uid TEXT NOT NULL,
    member_id INTEGER,
    sender_id INTEGER NOT NULL,
    receiver_id INTEGER NOT NULL,
    state TEXT NOT NULL,
    reason TEXT,
    correlation_id TEXT NOT NULL,
    event_id TEXT,
    attempts INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime')),
    UNIQUE (client_uid, receiver_id)
);
CREATE INDEX IF NOT EXISTS idx_client_delivery_sender ON client_delivery_states (sender_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_client_delivery_client ON client_delivery_states (client_uid, updated_at DESC);
