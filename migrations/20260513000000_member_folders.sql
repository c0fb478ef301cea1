-- A client may sit in several folders: the single folder_id of a member becomes link rows.
CREATE TABLE IF NOT EXISTS member_folders (
    member_id INTEGER NOT NULL REFERENCES members(id) ON DELETE CASCADE,
    folder_id TEXT NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    PRIMARY KEY (member_id, folder_id)
);
CREATE INDEX IF NOT EXISTS idx_member_folders_folder ON member_folders (folder_id);

-- folder_id never had a foreign key, so it may name a folder that is gone; such a link would
-- fail the enforced key of member_folders and with it every later opening of the database.
INSERT OR IGNORE INTO member_folders (member_id, folder_id)
SELECT m.id, m.folder_id
FROM members m
WHERE m.folder_id IS NOT NULL
  AND trim(m.folder_id) <> ''
  AND EXISTS (SELECT 1 FROM folders f WHERE f.id = m.folder_id);
