// The icons that the page names by text and shows through <component :is="name">: the side menu's
// entries, the smart groups, the context-menu items, the task types, the login page's features,
// the detail page's actions and the dashboard cards. They are registered globally under their own
// names. Every other icon is named as a tag in a template, and the build imports it where it is
// used, so the first screen does not carry the whole icon set.
import {
  Bell, Calendar, Connection, Cpu, DataAnalysis, Delete, Document, DocumentAdd, Edit, EditPen, Grid, Lock, MagicStick,
  Picture, Promotion, RefreshLeft, Setting, SwitchButton, TrendCharts, User, UserFilled,
} from '@element-plus/icons-vue'

export const NAMED_ICONS = {
  Bell, Calendar, Connection, Cpu, DataAnalysis, Delete, Document, DocumentAdd, Edit, EditPen, Grid, Lock, MagicStick,
  Picture, Promotion, RefreshLeft, Setting, SwitchButton, TrendCharts, User, UserFilled,
}

export function registerNamedIcons(app) {
  for (const [name, component] of Object.entries(NAMED_ICONS)) app.component(name, component)
}
