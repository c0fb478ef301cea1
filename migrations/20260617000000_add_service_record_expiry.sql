ALTER TABLE service_records ADD COLUMN expiry_date TEXT;
CREATE INDEX IF NOT EXISTS idx_members_membership_expire_time ON members (membership_expire_time)
    WHERE membership_expire_time IS NOT NULL;
