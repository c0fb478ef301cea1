// The page's one door to the core's commands: one function per command, named after it in
// camelCase, with the command's arguments as one object (the keys the command reads). Commands
// that act for the logged-in account get its id here, in `ownAccountId`, and nowhere else: from the
// session the session store binds into utils/session.js (this module imports no store); a session
// without one is ended and the call throws.
//
// A function resolves with the command's result and rejects with its failure unchanged (a message
// text or an AppError object {error, message, reason}); read failures with utils/failures.js's
// parseAppError. Nothing else in web/src calls safeInvoke or the shell's invoke with a command
// name (core/commands.test.js checks it).
import { safeInvoke } from '../shell/invoke.js'
import { requireAccountId } from '../utils/session.js'

const call = (name, args) => safeInvoke(name, args)

// The session's account id: the one place it enters command arguments.
const ownAccountId = () => requireAccountId()

/**
 * @typedef {number} Id  A local row id (SQLite integer).
 * @typedef {Object<string, *>} Json  A JSON object as the command reads or writes it.
 * @typedef {'member'|'matchmaker'|'work_order'|'work_order_progress'} EntityType
 *
 * @typedef {Object} Member  A client with the decrypted profile (camelCase keys; the profile's
 *   and preferences' own keys merged in).
 * @property {Id} id
 * @property {string} clientUid
 * @property {string} name
 * @property {string|null} gender
 * @property {string|null} birthDate
 * @property {number|null} height
 * @property {string|null} highestEducation
 * @property {number|null} annualIncome  in 万 a year
 * @property {string|null} currentResidence
 * @property {string|null} maritalStatus
 * @property {string|null} avatarUrl
 * @property {string} status
 * @property {Id|null} matchmakerId
 * @property {string} [sensitiveSnapshot]  the sensitive revision the edit started from
 * @property {boolean} [isMasked]
 *
 * @typedef {Object} MemberSaveReport  form keys: what this save changed, what a colleague changed meanwhile and
 *   was kept, and what both changed (this save's value kept, the replaced one in the conflict history)
 * @property {string[]} savedFields
 * @property {string[]} keptFields
 * @property {string[]} conflictFields
 *
 * @typedef {Object} MemberPage
 * @property {Member[]} data
 * @property {number} total
 *
 * @typedef {Object} Matchmaker
 * @property {Id} id
 * @property {string} name
 * @property {string|null} phone
 * @property {string} status
 * @property {string|null} avatarUrl
 * @property {number} [allocatedEnergy]
 *
 * @typedef {Object} MatchmakerPage
 * @property {Matchmaker[]} data
 * @property {number} total
 *
 * @typedef {Object} Folder
 * @property {string} id
 * @property {string} name
 * @property {string|null} parentId
 *
 * @typedef {Object} Attachment
 * @property {Id} id
 * @property {string} fileName
 * @property {string} localPath
 * @property {string|null} description
 * @property {string} createdAt
 *
 * @typedef {Object} CloudSaltStatus
 * @property {boolean} available
 * @property {boolean} expired
 * @property {boolean} revoked
 * @property {string|null} expiresAt
 * @property {string} [deviceError]  e.g. "device_limit"
 * @property {boolean} [deviceLimitReached]
 * @property {Json[]} [devices]
 *
 * @typedef {Object} SyncStatus
 * @property {string|null} lastSyncAt  the last change of the Lamport clock (local edits included)
 * @property {string|null} lastCloudContactAt  the last pull round that completed against the cloud
 * @property {number} lamportClock
 * @property {number} failedEventsCount
 * @property {number} heldEventsCount
 * @property {number} refusedEventsCount
 * @property {number} deferredEventsCount
 * @property {boolean|null} parentLinked
 * @property {Json[]} deliveryReceipts
 * @property {number} deliveryPendingTotal
 * @property {number} deliveryFailedTotal
 * @property {Json[]} refusedClients  records of clients whose copy here names another holder
 *
 * @typedef {Object} BackfillReport
 * @property {number} sent
 * @property {number} failed
 *
 * @typedef {Object} Settings  the account's settings (theme, poster, telemetry, escrow, …)
 * @property {string} [theme]
 * @property {string} [posterBrandName]
 * @property {string} [posterQrUrl]
 * @property {boolean} [enableEscrow]
 * @property {string} [proxyBaseUrl]  administrators only
 *
 * @typedef {Object} Paging
 * @property {number} [page]
 * @property {number} [pageSize]
 */

// ── Session, identity and the account database ─────────────────────────────────────────────

/** @param {{token: string, claimedRole?: string, matcherDbId: number}} a @returns {Promise<null>} */
export const setAuthToken = async (a) => call('set_auth_token', a)
/** @returns {Promise<null>} forgets the verified role of the session */
export const invalidateRoleCache = async () => call('invalidate_role_cache')
/** @param {{userId: Id, parentMatcherDbId: Id|null}} a  opens (or creates) the account database @returns {Promise<null>} */
export const initUserDb = async (a) => call('init_user_db', a)
/** @returns {Promise<null>} */
export const closeUserDb = async () => call('close_user_db')
/** @returns {Promise<string>} the message of the reset; for the session's account */
export const resetUnrecoverableDb = async () => call('reset_unrecoverable_db', { userId: ownAccountId() })
/** @returns {Promise<null>} removes the database files of this device */
export const resetDatabase = async () => call('reset_database')
/** @returns {Promise<string>} the database file of the session's account */
export const getDbPath = async () => call('get_db_path', { matchmakerId: ownAccountId() })
/** @returns {Promise<number>} */
export const getMemberCount = async () => call('get_member_count')
/** @param {{matcherDbId: Id, name: string|null, energyQuota: number|null}} a @returns {Promise<boolean>} whether the row changed */
export const applyCloudIdentity = async (a) => call('apply_cloud_identity', a)
/** @param {{role: string}} a  the first pull of a staff device @returns {Promise<Json>} the pull's report */
export const pullAllStaffData = async (a) => call('pull_all_staff_data', { ...a, matchmakerId: ownAccountId() })

/** @param {{key: string, secret: string}} a  an empty secret removes it @returns {Promise<null>} */
export const saveSecureCredential = async (a) => call('save_secure_credential', a)
/** @param {{key: string}} a @returns {Promise<string>} the empty text when none is kept */
export const getSecureCredential = async (a) => call('get_secure_credential', a)
/** @returns {Promise<boolean>} */
export const isPepperInitialized = async () => call('is_pepper_initialized')
/** @returns {Promise<null>} */
export const initEncryptionPepper = async () => call('init_encryption_pepper')

// ── Cloud salt, devices, master key ────────────────────────────────────────────────────────

/** @returns {Promise<CloudSaltStatus|null>} */
export const loadSaltFromDisk = async () => call('load_salt_from_disk')
/** @param {{apiBaseUrl: string, authToken: string}} a @returns {Promise<CloudSaltStatus>} */
export const fetchCloudSalt = async (a) => call('fetch_cloud_salt', a)
/** @returns {Promise<null>} */
export const clearCloudSalt = async () => call('clear_cloud_salt')
/** @returns {Promise<Json>} what the migration did */
export const migrateToCloudSalt = async () => call('migrate_to_cloud_salt')
/** @param {{apiBaseUrl: string, authToken: string, platform?: string}} a @returns {Promise<{deviceLimitReached?: boolean, devices?: Json[]}>} */
export const registerDevice = async (a) => call('register_device', a)
/** @returns {Promise<string>} this device's id */
export const getDeviceId = async () => call('get_device_id')
/** @param {{authToken: string}} a @returns {Promise<null>} */
export const recoverMasterKey = async (a) => call('recover_master_key', a)
/** @param {{authToken: string}} a @returns {Promise<Json>} {outcome, resealed, stillUnreadable, reindexed[, retryAfterSeconds]} */
export const resealRestoredContacts = async (a) => call('reseal_restored_contacts', a)
/** @returns {Promise<Json>} {state, reason, resealed, stillUnreadable, reindexed, retryAt} of the contacts of a backup from another computer */
export const restoredContactsStatus = async () => call('restored_contacts_status')
/** @returns {Promise<Json>} the same status, once a run was started again (or its wait for the cloud's limit ended) */
export const retryRestoredContacts = async () => call('retry_restored_contacts')
/** @returns {Promise<null>} derives the session account's keys ahead of use */
export const warmupDerivedKeys = async () => call('warmup_derived_keys', { matchmakerId: ownAccountId() })

// ── Settings and telemetry ─────────────────────────────────────────────────────────────────

/** @returns {Promise<Settings>} */
export const getSettings = async () => call('get_settings')
/** @param {{settings: Settings}} a  only the given keys change @returns {Promise<null>} */
export const saveSettings = async (a) => call('save_settings', a)
/** @param {{value: boolean}} a @returns {Promise<null>} */
export const saveTelemetryPreference = async (a) => call('save_telemetry_preference', a)
/** @param {{allowTelemetry: boolean, allowUsageStats: boolean}} a @returns {Promise<null>} */
export const saveTelemetryOnboarding = async (a) => call('save_telemetry_onboarding', a)
/** @param {{errorStr: string}} a @returns {Promise<null>} */
export const logErrorToConsole = async (a) => call('log_error_to_console', a)
/** @param {{payload: Json}} a  one client error row @returns {Promise<Id>} */
export const logClientError = async (a) => call('log_client_error', a)
/** @param {{limit?: number}} a @returns {Promise<Json[]>} */
export const getUnsyncedErrorLogs = async (a) => call('get_unsynced_error_logs', a)
/** @param {{logIds: Id[]}} a @returns {Promise<null>} */
export const markErrorLogsSynced = async (a) => call('mark_error_logs_synced', a)

// ── Backup ─────────────────────────────────────────────────────────────────────────────────

/** @param {{password: string, savePath: string, enableEscrow: boolean}} a @returns {Promise<string|null>} the escrow credential when asked for */
export const exportEncryptedBackup = async (a) => call('export_encrypted_backup', a)
/** @param {{password: string, filePath: string}} a @returns {Promise<null>} */
export const importSecureBackup = async (a) => call('import_secure_backup', a)
/** @param {{escrowKeyPath: string, backupPath: string}} a @returns {Promise<null>} */
export const recoverFromEscrow = async (a) => call('recover_from_escrow', a)

// ── Local files ────────────────────────────────────────────────────────────────────────────

/** @param {{path: string}} a @returns {Promise<string>} the file's bytes in Base64 */
export const readFileAsBase64 = async (a) => call('read_file_as_base64', a)
/** @param {{data: string, extension: string}} a  Base64 bytes; extension without a dot ("" none) @returns {Promise<string>} the written path */
export const writeTempFile = async (a) => call('write_temp_file', a)
/** @param {{filename: string, base64Data: string, entityType: string}} a @returns {Promise<string>} the avatar's address */
export const uploadAvatar = async (a) => call('upload_avatar', a)

// ── Clients ────────────────────────────────────────────────────────────────────────────────

/** @param {{id: Id}} a @returns {Promise<Member|null>} null when there is no such client */
export const getMemberById = async (a) => call('get_member_by_id', { ...a, matchmakerId: ownAccountId() })
/** @param {{filter?: Json} & Paging} a @returns {Promise<MemberPage>} */
export const getMembers = async (a) => call('get_members', { ...a, matchmakerId: ownAccountId() })
/** @param {{data: Json}} a  the new client; its owner is the session's account @returns {Promise<Id>} */
export const addMember = async (a) => call('add_member', { ...a, data: { ...a.data, matchmakerId: ownAccountId() } })
/** @param {{members: Json[]}} a  owned by the session's account @returns {Promise<number>} how many were added */
export const bulkAddMembers = async (a) => call('bulk_add_members', { ...a, matchmakerId: ownAccountId() })
/**
 * @param {{id: Id, data: Json, loadedData?: Json, sensitiveSnapshot?: string}} a  with loadedData (the values the
 *   form was loaded with) only the fields the user changed are written, over the record as it is now
 * @returns {Promise<MemberSaveReport|null>} null for a save without loadedData
 */
export const updateMember = async (a) => call('update_member', a)
/** @param {{id: Id, status: string}} a @returns {Promise<null>} */
export const updateMemberStatus = async (a) => call('update_member_status', a)
/** @param {{memberId: Id}} a @returns {Promise<null>} */
export const updateMemberLastActive = async (a) => call('update_member_last_active', a)
/** @param {{phone: string|null, wechat: string|null}} a  among the session account's clients @returns {Promise<string|null>} the warning naming the owner, null when free */
export const checkDuplicateContact = async (a) => call('check_duplicate_contact', { ...a, matchmakerId: ownAccountId() })
/** @param {{phones: string[]}} a @returns {Promise<{kind: string, shown?: string, extension?: string, others?: string[]}[]>} how each phone value reads, in order */
export const readPhoneNumbers = async (a) => call('read_phone_numbers', a)
/** @param {{memberId: Id}} a @returns {Promise<Json>} what was repaired */
export const repairMemberSensitiveLabels = async (a) => call('repair_member_sensitive_labels', a)
/** @param {{matchmakerId: Id|null, days?: number}} a  null for every account @returns {Promise<Json>} */
export const getActiveClientStats = async (a) => call('get_active_client_stats', a)
/** @param {{clientIds: Id[], targetMatchmakerId: Id, operatorName: string}} a @returns {Promise<Json[]>} one delivery outcome per client */
export const batchTransferClients = async (a) => call('batch_transfer_clients', a)
/** @param {{clientId: Id, recordType: string, packageName: string, amount?: number, recordDate: string, expiryDate?: string, notes?: string}} a @returns {Promise<Id>} */
export const addServiceRecord = async (a) => call('add_service_record', a)
/** @param {{clientId: Id}} a @returns {Promise<Json[]>} */
export const getClientServiceRecords = async (a) => call('get_client_service_records', a)
/** @param {{clientId: Id}} a @returns {Promise<Json[]>} */
export const getClientStatusLogs = async (a) => call('get_client_status_logs', a)

// ── Folders ────────────────────────────────────────────────────────────────────────────────

/** @returns {Promise<Folder[]>} the session account's folders */
export const listFolders = async () => call('list_folders', { matchmakerId: ownAccountId() })
/** @param {{name: string, parentId: string|null, matchmakerId: Id|null}} a @returns {Promise<Folder>} */
export const createFolder = async (a) => call('create_folder', a)
/** @param {{id: string, name: string}} a @returns {Promise<null>} */
export const renameFolder = async (a) => call('rename_folder', a)
/** @param {{id: string}} a @returns {Promise<null>} */
export const deleteFolder = async (a) => call('delete_folder', a)
/** @param {{memberId: Id, folderId: string}} a @returns {Promise<null>} */
export const addMemberToFolder = async (a) => call('add_member_to_folder', a)
/** @param {{memberId: Id, folderId: string}} a @returns {Promise<null>} */
export const removeMemberFromFolder = async (a) => call('remove_member_from_folder', a)
/** @param {{memberId: Id}} a @returns {Promise<string[]>} folder ids */
export const getMemberFolders = async (a) => call('get_member_folders', a)

// ── Timeline, attachments, parsing ─────────────────────────────────────────────────────────

/** @param {{entityType: EntityType, entityId: Id, limit?: number}} a @returns {Promise<Json[]>} newest first */
export const getEntityTimeline = async (a) => call('get_entity_timeline', a)
/** @param {{entityType: EntityType, entityId: Id, actionType: string, content?: string, actorId?: Id, metadata?: string, parsedAt?: string}} a @returns {Promise<Id>} */
export const addActivityLog = async (a) => call('add_activity_log', a)
/** @param {{entityType: EntityType, entityId: Id}} a @returns {Promise<Attachment[]>} */
export const listAttachments = async (a) => call('list_attachments', a)
/** @param {{entityType: EntityType, entityId: Id}} a @returns {Promise<Attachment[]>} */
export const listClientAttachments = async (a) => call('list_client_attachments', a)
/** @param {{params: {entityType: EntityType, entityId: Id, filePath: string, fileName?: string, description?: string}}} a @returns {Promise<Attachment & {warning: 'empty_file'|'damaged_picture'|null}>} */
export const uploadAttachment = async (a) => call('upload_attachment', a)
/** @param {{attachmentId: Id, description: string}} a @returns {Promise<null>} */
export const updateAttachmentDescription = async (a) => call('update_attachment_description', a)
/** @param {{attachmentId: Id}} a @returns {Promise<null>} */
export const deleteAttachment = async (a) => call('delete_attachment', a)
/** @param {{entityType: EntityType, entityId: Id}} a @returns {Promise<number>} */
export const countUnparsedItems = async (a) => call('count_unparsed_items', a)
/** @param {{entityType: EntityType, entityId: Id}} a @returns {Promise<Json[]>} */
export const getUnparsedActivityLogs = async (a) => call('get_unparsed_activity_logs', a)
/** @param {{entityType: EntityType, entityId: Id}} a @returns {Promise<Attachment[]>} */
export const getUnparsedAttachments = async (a) => call('get_unparsed_attachments', a)
/** @param {{activityLogIds: Id[], attachmentIds: Id[]}} a @returns {Promise<Json|null>} null when both are empty */
export const markAllParsedBatch = async (a) => call('mark_all_parsed_batch', a)

// ── AI ─────────────────────────────────────────────────────────────────────────────────────

/** @param {{jwtToken: string, base64Image: string, mimeType?: string}} a @returns {Promise<string>} the model's reply text */
export const analyzeAvatar = async (a) => call('analyze_avatar', a)
/** @param {{jwtToken: string, headers: string[], sampleRows: string[][]}} a @returns {Promise<string>} the mapping as JSON text */
export const mapExcelHeaders = async (a) => call('map_excel_headers', a)
/** @param {{request: {jwtToken: string, text?: string, currentProfile: string|null, imageUrls: string[]|null, imagePaths: string[]|null, compressImages?: boolean}}} a @returns {Promise<string>} the task id */
export const spawnBackgroundAiParse = async (a) => call('spawn_background_ai_parse', a)
/** @param {{jwtToken: string, initiatorId: Id, candidateIds: Id[]}} a  scored for the session's account @returns {Promise<string>} the task id */
export const spawnBackgroundAiMatch = async (a) => call('spawn_background_ai_match', { ...a, matchmakerId: ownAccountId() })
/** @param {{jwtToken: string, initiatorId: Id, targetId: Id}} a @returns {Promise<string>} the task id */
export const spawnBackgroundDeepAnalysis = async (a) => call('spawn_background_deep_analysis', a)
/** @param {{initiatorId: Id}} a @returns {Promise<{targetId: Id, score: number}[]>} */
export const getAnalyzedTargetIds = async (a) => call('get_analyzed_target_ids', a)
/** @param {{id: Id}} a @returns {Promise<Json|null>} */
export const getDeepAnalysisResult = async (a) => call('get_deep_analysis_result', a)
/** @param {{initiatorId: Id, targetId: Id}} a @returns {Promise<Json|null>} */
export const getDeepAnalysisForPair = async (a) => call('get_deep_analysis_for_pair', a)

// ── Matching and work orders ───────────────────────────────────────────────────────────────

/** @param {{initiatorId: Id, filterOverrides?: Json}} a @returns {Promise<Json>} the candidates of phase one */
export const previewBidirectionalMatches = async (a) => call('preview_bidirectional_matches', a)
/** @param {{keyword?: string|null} & Paging} a  the session account's history @returns {Promise<{data: Json[], total: number}>} */
export const getMatchHistory = async (a) => call('get_match_history', { ...a, matchmakerId: ownAccountId() })
/** @param {{historyId: Id}} a @returns {Promise<Json|null>} */
export const getHistoryDetail = async (a) => call('get_history_detail', { ...a, matchmakerId: ownAccountId() })
/** @returns {Promise<Json[]>} the list rows */
export const getWorkOrders = async () => call('get_work_orders')
/** @param {{initiatorId: Id, targetId: Id, score?: number}} a @returns {Promise<Id>} */
export const createWorkOrder = async (a) => call('create_work_order', a)
/** @param {{initiatorId: Id, targetId: Id, score: number, analysis: string, pitchScript: string}} a @returns {Promise<Id>} */
export const createWorkOrderFromAnalysis = async (a) => call('create_work_order_from_analysis', a)
/** @param {{params: Json}} a  id and the changed fields @returns {Promise<null>} */
export const updateWorkOrder = async (a) => call('update_work_order', a)
/** @param {{workOrderId: Id}} a @returns {Promise<Json|null>} */
export const getMatchWorkOrderDetail = async (a) => call('get_match_work_order_detail', a)
/** @param {{initiatorId: Id, targetId: Id}} a @returns {Promise<Id|null>} the pair's work order */
export const findWorkOrderForPair = async (a) => call('find_work_order_for_pair', a)
/** @param {{initiatorId: Id, targetIds: Id[]}} a @returns {Promise<{targetId: Id, workOrderId: Id|null}[]>} */
export const findWorkOrdersForPairs = async (a) => call('find_work_orders_for_pairs', a)
/** @param {{workOrderUid: string}} a @returns {Promise<Id|null>} */
export const getWorkOrderIdByUid = async (a) => call('get_work_order_id_by_uid', a)
/** @param {{workOrderId: Id}} a @returns {Promise<Json[]>} */
export const getMatchProgressRecords = async (a) => call('get_match_progress_records', a)
/** @param {{orderId: Id, content: string, imagePaths: string[]}} a  the pictures are copied to the record's files @returns {Promise<Json>} the progress record */
export const addWorkOrderFollowup = async (a) => call('add_work_order_followup', a)
/** @param {{jwtToken: string, workOrderId: Id, inputText: string|null, imagePaths: string[]}} a @returns {Promise<{record: Json, newScore: number}>} */
export const analyzeMatchProgress = async (a) => call('analyze_match_progress', a)

// ── Team ───────────────────────────────────────────────────────────────────────────────────

/** @param {Paging} a @returns {Promise<MatchmakerPage>} */
export const listMatchmakers = async (a) => call('list_matchmakers', a)
/** @param {{clientIds: Id[]}} a @returns {Promise<{id: Id, name: string, status: string, own: boolean, canReceive: boolean, reason: string|null}[]>} the accounts the clients can be handed to, the current holder left out */
export const listTransferReceivers = async (a) => call('list_transfer_receivers', a)
/** @param {{id: Id}} a @returns {Promise<Matchmaker|null>} */
export const getMatchmakerById = async (a) => call('get_matchmaker_by_id', a)
/** @param {{id: Id, payload: {name: string, phone: string|null, allocated_energy: number, avatar_url: string}}} a @returns {Promise<null>} */
export const updateMatchmaker = async (a) => call('update_matchmaker', a)
/** @param {{id: Id, status: string}} a @returns {Promise<null>} */
export const updateMatchmakerStatus = async (a) => call('update_matchmaker_status', a)
/** @param {{id: Id, apiBaseUrl: string, authToken: string}} a @returns {Promise<null>} */
export const deleteMatchmaker = async (a) => call('delete_matchmaker', a)
/** @param {{id: Id}} a @returns {Promise<Json>} the counts that keep it */
export const checkMatchmakerDependencies = async (a) => call('check_matchmaker_dependencies', a)
/** @param {{payload: {id: Id, confirmed_energy: number}}} a @returns {Promise<Json>} */
export const confirmMatchmakerEnergy = async (a) => call('confirm_matchmaker_energy', a)
/** @param {{payload: {name: string|null}}} a @returns {Promise<{id: Id}>} the placeholder row */
export const createMatchmakerInvitation = async (a) => call('create_matchmaker_invitation', a)
/** @param {{rows: Json[], apiBaseUrl: string, authToken: string}} a @returns {Promise<Json>} */
export const ensureMatchmakerRows = async (a) => call('ensure_matchmaker_rows', a)
/** @param {{maxPerMinute?: number}} a @returns {Promise<Json>} the drift report */
export const scanMatchmakerQuotaDrift = async (a) => call('scan_matchmaker_quota_drift', a)

// ── Dashboards and notifications ───────────────────────────────────────────────────────────

/** @returns {Promise<Json>} with `matchmakerStats` */
export const getDashboardStats = async () => call('get_dashboard_stats')
/** @param {Paging} a @returns {Promise<Json>} */
export const getDashboardData = async (a) => call('get_dashboard_data', a)
/** @param {{staffId: Id}} a @returns {Promise<Json>} */
export const getSingleMatchmakerDashboardStats = async (a) => call('get_single_matchmaker_dashboard_stats', a)
/** @param {{staffId: Id|null}} a  null for the whole team @returns {Promise<Json>} */
export const getUnifiedChartsData = async (a) => call('get_unified_charts_data', a)
/** @param {{staffId: Id}} a @returns {Promise<Json[]>} */
export const getMatchmakerRecentActivities = async (a) => call('get_matchmaker_recent_activities', a)
/** @returns {Promise<Json[]>} the session account's unread notifications */
export const getUnreadNotifications = async () => call('get_unread_notifications', { matchmakerId: ownAccountId() })
/** @param {{notificationId: Id}} a @returns {Promise<null>} */
export const markNotificationRead = async (a) => call('mark_notification_read', a)

// ── Sync ───────────────────────────────────────────────────────────────────────────────────

/** @returns {Promise<SyncStatus>} of the session's account */
export const getSyncStatus = async () => call('get_sync_status', { matchmakerId: ownAccountId() })
/** @returns {Promise<string>} starts the polling loop for the session's account */
export const startSyncPolling = async () => call('start_sync_polling', { matchmakerId: ownAccountId() })
/** @returns {Promise<null>} */
export const stopSyncPolling = async () => call('stop_sync_polling')
/** @returns {Promise<number>} runs one round now; how many events were applied */
export const triggerManualSync = async () => call('trigger_manual_sync', { matchmakerId: ownAccountId() })
/** @returns {Promise<{status: string, fingerprint: string}>} makes sure the session account's keys exist and are published */
export const ensureSyncKeys = async () => call('ensure_sync_keys', { matchmakerId: ownAccountId() })
/** @returns {Promise<string>} */
export const initSyncKeys = async () => call('init_sync_keys', { matchmakerId: ownAccountId() })
/** @returns {Promise<string>} */
export const rotateEphemeralKey = async () => call('rotate_ephemeral_key', { matchmakerId: ownAccountId() })
/** @returns {Promise<string>} the fingerprint of the session account's identity key */
export const getOwnKeyFingerprint = async () => call('get_own_key_fingerprint', { matchmakerId: ownAccountId() })
/** @param {{scannedFingerprint: string}} a @returns {Promise<boolean>} */
export const verifyKeyFingerprint = async (a) => call('verify_key_fingerprint', { ...a, matchmakerId: ownAccountId() })
/** @param {{force?: boolean}} a @returns {Promise<BackfillReport>} */
export const backfillClientDownsync = async (a) => call('backfill_client_downsync', a)
/** @param {{force?: boolean}} a @returns {Promise<BackfillReport>} */
export const backfillClientUplink = async (a) => call('backfill_client_uplink', a)
/** @returns {Promise<number>} how many clients were published again */
export const republishPendingSensitive = async () => call('republish_pending_sensitive')
/** @param {{clientUids: string[], receiverId: Id}} a @returns {Promise<Json[]>} one delivery outcome per uid, in order */
export const retryClientDelivery = async (a) => call('retry_client_delivery', a)
/** @param {{memberId: Id|null, limit?: number}} a @returns {Promise<Json[]>} */
export const getConflictHistory = async (a) => call('get_conflict_history', a)
