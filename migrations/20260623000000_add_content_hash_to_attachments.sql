ALTER TABLE attachments ADD COLUMN content_hash TEXT;
CREATE INDEX IF NOT EXISTS idx_attachments_content_hash ON attachments (entity_type, entity_id, content_hash);
