// A page text in the page's language, chosen from its Chinese and English forms.
export type Translate = (zh: string, en: string) => string;
