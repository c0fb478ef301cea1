// The text with the full-width forms of ASCII (U+FF01–U+FF5E: "Ｎ／Ａ", "ｍａｌｅ") as the ASCII
// characters they stand for and the ideographic space as a blank, as a Chinese input method in its
// full-width mode types them: the core's text::fold_width, which its words are compared by.
export const foldWidth = (text) =>
  String(text ?? '').replace(/[\uFF01-\uFF5E\u3000]/g, (c) => (c === '\u3000' ? ' ' : String.fromCharCode(c.charCodeAt(0) - 0xfee0)))
