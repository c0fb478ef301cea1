-- Envelopes taken off the relay's pending list that could not be settled yet: kept with the
-- reason, retried when the reason can clear, counted in the sync status.
CREATE TABLE IF NOT EXISTS sync_held_envelopes (
    event_id TEXT PRIMARY KEY,
    plaintext_event_id TEXT,
    sender_id INTEGER NOT NULL,
    receiver_id INTEGER NOT NULL,
    encrypted_payload TEXT NOT NULL,
    signature TEXT NOT NULL,
    relay_created_at TEXT,
    reason TEXT NOT NULL,
    detail TEXT NOT NULL DEFAULT '',
    app_version TEXT NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 1,
    held_at TEXT NOT NULL DEFAULT (datetime('now')),
    last_tried_at TEXT NOT NULL DEFAULT (datetime('now'))
);
CREATE INDEX IF NOT EXISTS idx_sync_held_envelopes_tried ON sync_held_envelopes(last_tried_at);
CREATE INDEX IF NOT EXISTS idx_sync_held_envelopes_plaintext ON sync_held_envelopes(plaintext_event_id);

-- Envelopes refused for good on receipt (acknowledged to the relay), with the reason.
CREATE TABLE IF NOT EXISTS sync_refused_events (
    event_id TEXT PRIMARY KEY,
    plaintext_event_id TEXT,
    sender_id INTEGER NOT NULL,
    reason TEXT NOT NULL,
    detail TEXT NOT NULL DEFAULT '',
    refused_at TEXT NOT NULL DEFAULT (datetime('now'))
);

-- The identity key of a peer account as the user confirmed it by its fingerprint on this device.
CREATE TABLE IF NOT EXISTS sync_pinned_identity_keys (
    peer_id INTEGER PRIMARY KEY,
    identity_public_key TEXT NOT NULL,
    verified_at TEXT NOT NULL DEFAULT (datetime('now'))
);
