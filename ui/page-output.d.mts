// Types of page-output.mjs for the TypeScript tests that read the built page.
export const RELEASE_PAGE_DIR: string;
export const DEVELOPMENT_PAGE_DIR: string;
