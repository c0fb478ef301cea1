-- Cross-device id of a client row: a random UUID version 4 text, never derived from local ids.
ALTER TABLE members ADD COLUMN client_uid TEXT;
UPDATE members SET client_uid =
    lower(hex(randomblob(4))) || '-' || lower(hex(randomblob(2))) || '-4'
    || substr(lower(hex(randomblob(2))), 2) || '-'
    || substr('89ab', 1 + (random() & 3), 1) || substr(lower(hex(randomblob(2))), 2) || '-'
    || lower(hex(randomblob(6)));
CREATE UNIQUE INDEX IF NOT EXISTS idx_members_client_uid ON members (client_uid);
