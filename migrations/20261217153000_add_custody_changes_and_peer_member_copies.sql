-- Every change of a client's custody this device made or was told of: the generation it opened,
-- who held the client before and after, and the change's version (Lamport clock, canonical UTC
-- time, origin account). An edit is judged by who held the client at the edit's version: the
-- previous holder of the earliest change ordered after it, or the current holder when none is.
CREATE TABLE IF NOT EXISTS client_custody_changes (
    client_uid TEXT NOT NULL,
    backfill_version INTEGER NOT NULL,
    previous_owner INTEGER NOT NULL,
    new_owner INTEGER NOT NULL,
    lamport INTEGER NOT NULL,
    event_time TEXT NOT NULL,
    origin_id INTEGER NOT NULL,
    recorded_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),
    PRIMARY KEY (client_uid, lamport, event_time, origin_id)
);

-- What this device last had from each sender of a client's record: a digest per field the sender
-- carried, so that a record without field versions changes only what its sender changed.
CREATE TABLE IF NOT EXISTS sync_peer_member_copies (
    client_uid TEXT NOT NULL,
    sender_id INTEGER NOT NULL,
    field_digests TEXT NOT NULL,
    updated_at TEXT NOT NULL DEFAULT (datetime('now','localtime')),
    PRIMARY KEY (client_uid, sender_id)
);
