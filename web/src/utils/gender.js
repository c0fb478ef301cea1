import { foldWidth } from './textWidth.js'

// A gender as people write it, read as the core reads it (src/models/enums.cpp `read_gender`):
// 女/男, 女性/男性, 女士/先生, 女生/男生, 男士, female/male and F/M, Latin letters in any case,
// blanks around ignored, full-width letters as the letters they are. 'male', 'female', or undefined
// for any other text.
const GENDER_WORDS = new Map([
  ...['male', 'm', '男', '男生', '男性', '男士', '先生'].map((w) => [w, 'male']),
  ...['female', 'f', '女', '女生', '女性', '女士'].map((w) => [w, 'female']),
])

export const readGender = (text) => GENDER_WORDS.get(foldWidth(text).trim().toLowerCase())
