// @vitest-environment happy-dom
// One table of the client fields' words: the core's (src/models/member_fields.cpp, which the
// conflict history and the core's refusals name fields by, written to src/generated/ by the build)
// is the page's; the client form shows every form word of it, the detail page names its rows by
// the detail words, and the save notices, the change log, the import's chips and the bound
// refusals name each field by the form's word.
import { describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import { createPinia } from 'pinia'
import ElementPlus, { ElForm } from 'element-plus'
import { h } from 'vue'
import { DETAIL_LABELS, FIELD_LABELS, MEMBER_FIELDS, RANGE_LABELS, detailLabel } from './memberFields.js'
import { CERTIFICATIONS, detailView } from './clientDetail.js'
import { defaultMemberRecord } from './memberForm.js'
import { memberSaveNotice } from './memberSave.js'
import { HEADER_KEYWORDS, fieldLabel as importLabel } from './excelImport.js'
import { BOUNDED_FIELD_LABELS } from './memberBounds.js'
import { buildFieldDiffs, computeChangedFields } from '../composables/useAiParseSubmit.js'
import FormBasicInfo from '../components/form/FormBasicInfo.vue'
import FormJobAssets from '../components/form/FormJobAssets.vue'
import FormMateCriteria from '../components/form/FormMateCriteria.vue'
import FormSystemInfo from '../components/form/FormSystemInfo.vue'

// The words the form shows: every item's label, the certification switches and the avatar's caption.
function shownWords() {
  const form = defaultMemberRecord()
  const words = new Set()
  for (const section of [FormBasicInfo, FormJobAssets, FormMateCriteria, FormSystemInfo]) {
    const w = mount({ render: () => h(ElForm, { model: form }, () => h(section, { form })) }, { global: { plugins: [ElementPlus, createPinia()] } })
    for (const el of w.findAll('.el-form-item__label, .cert span, .avatar-caption')) words.add(el.text().trim())
    w.unmount()
  }
  return words
}

describe('the client fields', () => {
  it('are one table with each page\'s own words', () => {
    expect(MEMBER_FIELDS).toHaveLength(80)
    expect(Object.keys(FIELD_LABELS)).toHaveLength(80)
    expect([FIELD_LABELS.educationHistory, DETAIL_LABELS.educationHistory]).toEqual(['学历详述', '学历详情'])
    expect([FIELD_LABELS.hasHouse, DETAIL_LABELS.hasHouse]).toEqual(['有无房产', '有房'])
    expect([FIELD_LABELS.phone, DETAIL_LABELS.phone, DETAIL_LABELS.certPhone]).toEqual(['手机号', '手机', '手机'])
  })

  it('name every row of the detail page by the detail words, and the page shows each of them', () => {
    const record = Object.fromEntries(MEMBER_FIELDS.map((f) => [f.key, f.bound ? '值' : true]))
    const view = detailView({ ...record, mateAgeMin: 20, mateHeightMin: 160, mateWeightMin: 50 }, true)
    const rows = [...view.basic, ...view.career, ...view.assets, ...view.lifestyle, ...view.mate].map((r) => r.label)
    const words = new Set(Object.values(DETAIL_LABELS))
    expect(rows.filter((label) => !words.has(label))).toEqual([])
    const shown = new Set([...rows, ...CERTIFICATIONS.map((c) => c.label)])
    // The service section's facts and note, laid out by the page itself.
    for (const key of ['membershipExpireTime', 'status', 'matchmakerNote']) shown.add(detailLabel(key))
    expect([...words].filter((word) => !shown.has(word))).toEqual([])
  })

  it('are named by the words the form shows', () => {
    const shown = shownWords()
    const rangeOf = (key) => Object.keys(RANGE_LABELS).find((range) => key === `${range}Min` || key === `${range}Max`)
    const missing = Object.entries(FIELD_LABELS)
      .filter(([key]) => key !== 'status')
      .map(([key, label]) => [key, rangeOf(key) ? RANGE_LABELS[rangeOf(key)] : label])
      .filter(([, word]) => !shown.has(word))
    expect(missing).toEqual([])
    expect(FIELD_LABELS.mateAgeMin).toBe('对方年龄范围（最低）')
  })

  it('are named by the form in the save notices, the change log, the import and the bound refusals', () => {
    for (const [key, label] of Object.entries(FIELD_LABELS)) {
      const notice = memberSaveNotice({ keptFields: [key], conflictFields: [key] }).message
      expect([key, notice.split(`「${label}」`).length - 1]).toEqual([key, 2])
      expect([key, buildFieldDiffs({ [key]: 'a' }, { [key]: 'b' }).map((d) => d.label)]).toEqual([key, key === 'avatarUrl' ? [] : [label]])
      expect([key, computeChangedFields({ [key]: 'a' }, {})]).toEqual([key, key === 'avatarUrl' ? [] : [label]])
      expect([key, importLabel(key)]).toEqual([key, label])
    }
    for (const field of Object.keys(HEADER_KEYWORDS)) {
      const word = { birthYear: '出生年份', age: '年龄', education: FIELD_LABELS.highestEducation }[field] ?? FIELD_LABELS[field]
      expect([field, importLabel(field)]).toEqual([field, word])
    }
    for (const [field, label] of Object.entries(BOUNDED_FIELD_LABELS)) {
      expect([field, label]).toEqual([field, FIELD_LABELS[field === 'education' ? 'highestEducation' : field]])
    }
    expect(memberSaveNotice({ keptFields: ['isStateEmployee', 'highestEducation'], conflictFields: ['certMarriage'] }).message).toBe(
      '你的修改已保存；「是否在编、最高学历」是同事在你编辑期间改的，已保留；「婚史认证」你和同事都改了，保存了较新的你的修改，被替换的值记在「系统设置 → 同步 → 冲突历史」',
    )
  })
})
