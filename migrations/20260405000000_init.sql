-- Genesis schema of an account database.

CREATE TABLE IF NOT EXISTS folders (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    parent_id TEXT REFERENCES folders(id),
    sort_order INTEGER DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS matchmakers (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    phone TEXT,
    role TEXT NOT NULL DEFAULT '红娘',
    allocated_energy INTEGER NOT NULL DEFAULT 0,
    status TEXT NOT NULL DEFAULT '在职',
    avatar_url TEXT,
    pin_code TEXT,
    parent_matchmaker_id INTEGER REFERENCES matchmakers(id),
    created_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime'))
);
CREATE INDEX IF NOT EXISTS idx_matchmakers_parent ON matchmakers (parent_matchmaker_id);

CREATE TABLE IF NOT EXISTS members (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    matchmaker_id INTEGER REFERENCES matchmakers(id),
    name TEXT NOT NULL,
    gender TEXT NOT NULL DEFAULT 'male',
    birth_date TEXT,
    height INTEGER,
    weight INTEGER,
    highest_education TEXT,
    annual_income INTEGER,
    marital_status TEXT,
    city TEXT,
    has_house INTEGER NOT NULL DEFAULT 0,
    has_car INTEGER NOT NULL DEFAULT 0,
    is_state_employee INTEGER NOT NULL DEFAULT 0,
    registration_time TEXT,
    membership_expire_time TEXT,
    extra_profile TEXT NOT NULL DEFAULT '{}',
    mate_preferences TEXT NOT NULL DEFAULT '{}',
    cert_real_name INTEGER NOT NULL DEFAULT 0,
    cert_education INTEGER NOT NULL DEFAULT 0,
    cert_marriage INTEGER NOT NULL DEFAULT 0,
    cert_house INTEGER NOT NULL DEFAULT 0,
    cert_car INTEGER NOT NULL DEFAULT 0,
    cert_assets INTEGER NOT NULL DEFAULT 0,
    cert_phone INTEGER NOT NULL DEFAULT 0,
    cert_face INTEGER NOT NULL DEFAULT 0,
    native_place TEXT,
    current_residence TEXT,
    avatar_url TEXT,
    status TEXT NOT NULL DEFAULT '待审核',
    folder_id TEXT,
    phone_hash TEXT,
    wechat_hash TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime'))
);
CREATE INDEX IF NOT EXISTS idx_members_gender ON members (gender);
CREATE INDEX IF NOT EXISTS idx_members_status ON members (status);
CREATE INDEX IF NOT EXISTS idx_members_matchmaker ON members (matchmaker_id);
CREATE INDEX IF NOT EXISTS idx_members_name ON members (name);
CREATE INDEX IF NOT EXISTS idx_members_ep_phone ON members (json_extract(extra_profile, '$.phone'));
CREATE INDEX IF NOT EXISTS idx_members_ep_wechat ON members (json_extract(extra_profile, '$.wechat'));
CREATE INDEX IF NOT EXISTS idx_members_phone_hash ON members (phone_hash);
CREATE INDEX IF NOT EXISTS idx_members_wechat_hash ON members (wechat_hash);
CREATE INDEX IF NOT EXISTS idx_members_matchmaker_status ON members (matchmaker_id, status);
CREATE INDEX IF NOT EXISTS idx_members_matchmaker_gender ON members (matchmaker_id, gender);
CREATE INDEX IF NOT EXISTS idx_members_matchmaker_status_updated ON members (matchmaker_id, status, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_members_age ON members (birth_date);
CREATE INDEX IF NOT EXISTS idx_members_status_city ON members (status, city);
CREATE INDEX IF NOT EXISTS idx_members_gender_city ON members (gender, city);
CREATE INDEX IF NOT EXISTS idx_members_search ON members (gender, status, city);

CREATE TABLE IF NOT EXISTS service_contracts (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    member_id INTEGER NOT NULL REFERENCES members(id) ON DELETE CASCADE,
    total_match_quota INTEGER NOT NULL DEFAULT 0,
    remaining_match_quota INTEGER NOT NULL DEFAULT 0,
    start_date TEXT,
    end_date TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime'))
);

CREATE TABLE IF NOT EXISTS interaction_logs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    member_id INTEGER NOT NULL REFERENCES members(id) ON DELETE CASCADE,
    matchmaker_id INTEGER REFERENCES matchmakers(id),
    action_type TEXT NOT NULL,
    content TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime'))
);
CREATE INDEX IF NOT EXISTS idx_interaction_logs_mbr ON interaction_logs (member_id);

CREATE TABLE IF NOT EXISTS match_work_orders (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    batch_id TEXT NOT NULL,
    initiator_member_id INTEGER NOT NULL REFERENCES members(id),
    target_member_id INTEGER NOT NULL REFERENCES members(id),
    ai_match_score REAL NOT NULL DEFAULT 0.0,
    status TEXT NOT NULL DEFAULT '待双方确认',
    termination_reason TEXT,
    work_order_type TEXT NOT NULL DEFAULT 'non_collaboration',
    owner_matchmaker_id INTEGER,
    co_matchmaker_id INTEGER,
    created_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime'))
);
CREATE INDEX IF NOT EXISTS idx_work_orders_batch ON match_work_orders (batch_id);
CREATE INDEX IF NOT EXISTS idx_work_orders_initiator ON match_work_orders (initiator_member_id);

CREATE TABLE IF NOT EXISTS match_progress_records (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    match_work_order_id INTEGER NOT NULL REFERENCES match_work_orders(id) ON DELETE CASCADE,
    record_time TEXT NOT NULL DEFAULT (datetime('now', 'localtime')),
    raw_input_text TEXT,
    extracted_progress TEXT,
    ai_advice TEXT,
    ai_script TEXT,
    score_delta INTEGER NOT NULL DEFAULT 0,
    is_ai_generated INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime'))
);
CREATE INDEX IF NOT EXISTS idx_match_progress_work_order ON match_progress_records (match_work_order_id);

CREATE TABLE IF NOT EXISTS service_records (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    client_id INTEGER NOT NULL REFERENCES members(id) ON DELETE CASCADE,
    record_type TEXT NOT NULL DEFAULT '购买服务',
    package_name TEXT NOT NULL DEFAULT '',
    amount REAL,
    record_date TEXT NOT NULL DEFAULT (date('now', 'localtime')),
    notes TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime'))
);
CREATE INDEX IF NOT EXISTS idx_service_records_client ON service_records (client_id);

CREATE TABLE IF NOT EXISTS status_change_logs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    client_id INTEGER NOT NULL REFERENCES members(id) ON DELETE CASCADE,
    before_status TEXT NOT NULL DEFAULT '',
    after_status TEXT NOT NULL DEFAULT '',
    operator_name TEXT NOT NULL DEFAULT '系统',
    change_time TEXT NOT NULL DEFAULT (datetime('now', 'localtime')),
    notes TEXT
);
CREATE INDEX IF NOT EXISTS idx_status_change_logs_client ON status_change_logs (client_id);

CREATE TABLE IF NOT EXISTS notifications (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    matchmaker_id INTEGER NOT NULL REFERENCES matchmakers(id) ON DELETE CASCADE,
    content TEXT NOT NULL DEFAULT '',
    is_read INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime'))
);
CREATE INDEX IF NOT EXISTS idx_notifications_matchmaker ON notifications (matchmaker_id);
CREATE INDEX IF NOT EXISTS idx_notifications_unread ON notifications (matchmaker_id, is_read);

CREATE TABLE IF NOT EXISTS ai_match_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    matchmaker_id INTEGER NOT NULL DEFAULT 1,
    initiator_id INTEGER NOT NULL REFERENCES members(id) ON DELETE CASCADE,
    top_candidates TEXT NOT NULL DEFAULT '[]',
    created_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime'))
);
CREATE INDEX IF NOT EXISTS idx_ai_match_history_matchmaker ON ai_match_history (matchmaker_id);
CREATE INDEX IF NOT EXISTS idx_ai_match_history_initiator ON ai_match_history (initiator_id);

CREATE TABLE IF NOT EXISTS match_applications (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    req_type TEXT NOT NULL CHECK (req_type IN ('collaboration', 'non_collaboration')),
    initiator_client_id INTEGER NOT NULL REFERENCES members(id),
    target_client_id INTEGER NOT NULL REFERENCES members(id),
    from_matchmaker_id INTEGER NOT NULL REFERENCES matchmakers(id),
    to_matchmaker_id INTEGER NOT NULL REFERENCES matchmakers(id),
    status TEXT NOT NULL DEFAULT 'pending' CHECK (status IN ('pending', 'approved', 'rejected')),
    created_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime'))
);
CREATE INDEX IF NOT EXISTS idx_match_app_to_maker ON match_applications (to_matchmaker_id, status);
CREATE INDEX IF NOT EXISTS idx_match_app_from_maker ON match_applications (from_matchmaker_id);

CREATE TABLE IF NOT EXISTS tracking_events (
    id TEXT PRIMARY KEY,
    event_name TEXT NOT NULL,
    actor_id INTEGER,
    payload TEXT NOT NULL DEFAULT '{}',
    synced INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime'))
);
CREATE INDEX IF NOT EXISTS idx_tracking_events_name ON tracking_events (event_name);

CREATE TABLE IF NOT EXISTS error_logs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    error_type TEXT NOT NULL,
    message TEXT NOT NULL,
    stack_trace TEXT,
    route_path TEXT,
    app_version TEXT,
    synced INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime'))
);
CREATE INDEX IF NOT EXISTS idx_error_logs_created_at ON error_logs (created_at DESC);
CREATE INDEX IF NOT EXISTS idx_error_logs_error_type ON error_logs (error_type);
CREATE INDEX IF NOT EXISTS idx_error_logs_app_version ON error_logs (app_version);
CREATE INDEX IF NOT EXISTS idx_el_synced ON error_logs (synced);

CREATE TABLE IF NOT EXISTS activity_logs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    entity_type TEXT NOT NULL,
    entity_id INTEGER NOT NULL,
    action_type TEXT NOT NULL,
    content TEXT,
    actor_id INTEGER,
    metadata TEXT DEFAULT '{}',
    created_at TEXT NOT NULL DEFAULT (datetime('now', 'localtime')),
    parsed_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_activity_logs_entity ON activity_logs (entity_type, entity_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_activity_logs_actor ON activity_logs (actor_id);
CREATE INDEX IF NOT EXISTS idx_activity_logs_unparsed ON activity_logs (entity_type, entity_id, parsed_at) WHERE parsed_at IS NULL;

CREATE TABLE IF NOT EXISTS attachments (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    entity_type TEXT NOT NULL,
    entity_id INTEGER NOT NULL,
    file_name TEXT NOT NULL,
    file_path TEXT NOT NULL,
    file_type TEXT NOT NULL,
    file_size INTEGER NOT NULL DEFAULT 0,
    mime_type TEXT,
    description TEXT,
    purpose TEXT NOT NULL DEFAULT 'document',
    activity_log_id INTEGER REFERENCES activity_logs(id) ON DELETE SET NULL,
    thumbnail_path TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    created_by INTEGER,
    parsed_at TEXT
);
CREATE INDEX IF NOT EXISTS idx_attachments_entity ON attachments (entity_type, entity_id);
CREATE INDEX IF NOT EXISTS idx_attachments_created_by ON attachments (created_by);
CREATE INDEX IF NOT EXISTS idx_attachments_activity_log ON attachments (activity_log_id);
CREATE INDEX IF NOT EXISTS idx_attachments_unparsed ON attachments (entity_type, entity_id, parsed_at) WHERE parsed_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_attachments_purpose ON attachments (purpose);
