// The client vocabulary shared by the client pages: the statuses in their display order, and the
// marker by which the core reports a contact value it cannot read on this device.

export const MEMBER_STATUSES = ['服务中', '待审核', '已脱单', '暂停', '已过期']

export const UNREADABLE_MARKER = '«unreadable»'
export const UNREADABLE_TEXT = '读取失败：请在录入它的设备上修复'

export const isUnreadable = (value) => value === UNREADABLE_MARKER
