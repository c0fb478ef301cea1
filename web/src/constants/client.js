// The client vocabulary several pages share: smart collections, client statuses, the marker of a
// contact value this device cannot read, and the folder-id difference of a folder edit.

export const SMART_PREFIX = '__smart__'

export const SMART_COLLECTION_IDS = {
  ALL: '__smart__all',
  ACTIVE_30D: '__smart__active_30d',
  NEEDS_FOLLOWUP: '__smart__needs_followup',
  THIS_WEEK: '__smart__this_week',
  HAS_WORK_ORDER: '__smart__has_work_order',
  MATCHING: '__smart__matching',
  MATCHED: '__smart__matched',
}

// The statuses a client can be given, the core's (src/models/member.hpp) but the deleted one:
// client.test.js holds them to the core's.
export const MEMBER_STATUSES = ['服务中', '待审核', '已脱单', '暂停', '已过期']

export const UNREADABLE_MARKER = '«unreadable»'
export const UNREADABLE_TEXT = '读取失败：请在录入它的设备上修复；若本机数据是从另一台电脑的备份恢复的，请在「设置 → 数据安全」用云端托管的主密钥恢复读取'

export const isUnreadable = (value) => value === UNREADABLE_MARKER

// {toAdd, toRemove}: the new ids not among the old and the old ones not among the new, each in
// the order of first appearance, duplicates collapsed.
export function diffFolderIds(oldIds = [], newIds = []) {
  const before = new Set(oldIds)
  const after = new Set(newIds)
  return {
    toAdd: [...after].filter((id) => !before.has(id)),
    toRemove: [...before].filter((id) => !after.has(id)),
  }
}


// The filter fields a selected collection adds to every list request; "now minus N days" on the
// local calendar, sent as the browser's ISO text.
export function collectionFilter(collection, now = new Date()) {
  const daysAgo = (n) => {
    const d = new Date(now.getTime())
    d.setDate(d.getDate() - n)
    return d.toISOString()
  }
  switch (collection) {
    case undefined:
    case null:
    case '':
    case SMART_COLLECTION_IDS.ALL:
      return {}
    case SMART_COLLECTION_IDS.ACTIVE_30D:
      return { lastActiveAfter: daysAgo(30) }
    case SMART_COLLECTION_IDS.NEEDS_FOLLOWUP:
      return { lastActiveBefore: daysAgo(7) }
    case SMART_COLLECTION_IDS.THIS_WEEK:
      return { createdAfter: daysAgo(7) }
    case SMART_COLLECTION_IDS.HAS_WORK_ORDER:
      return { hasWorkOrder: true }
    case SMART_COLLECTION_IDS.MATCHING:
      return { hasActiveWorkOrder: true }
    case SMART_COLLECTION_IDS.MATCHED:
      return { hasMatchedWorkOrder: true }
    default:
      return { folderId: collection }
  }
}
