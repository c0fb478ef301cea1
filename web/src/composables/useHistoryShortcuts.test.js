// @vitest-environment happy-dom
import { describe, expect, it } from 'vitest'
import { shortcutMatches } from './useHistoryShortcuts.js'
import { comboOfKeyEvent } from '../pages/settings/settingsPage.js'

const press = (key, mods = {}) => ({ key, altKey: false, ctrlKey: false, metaKey: false, shiftKey: false, ...mods })

describe('history shortcuts', () => {
  it('fires a recorded letter shortcut when the same keys are pressed again', () => {
    for (const pressed of [press('k', { ctrlKey: true }), press('K', { ctrlKey: true, shiftKey: true }), press('ArrowLeft', { altKey: true })]) {
      const recorded = comboOfKeyEvent(pressed)
      expect(shortcutMatches(pressed, recorded), recorded).toBe(true)
    }
    expect(comboOfKeyEvent(press('k', { ctrlKey: true }))).toBe('Ctrl+K')
  })

  it('still needs exactly the modifiers and the named key of the shortcut', () => {
    expect(shortcutMatches(press('k'), 'Ctrl+K')).toBe(false)
    expect(shortcutMatches(press('j', { ctrlKey: true }), 'Ctrl+K')).toBe(false)
    expect(shortcutMatches(press('ArrowLeft', { altKey: true }), 'Ctrl+Alt+ArrowLeft')).toBe(false)
    expect(shortcutMatches(press('arrowleft', { altKey: true }), 'Alt+ArrowLeft')).toBe(false)
  })
})
