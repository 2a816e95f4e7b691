declare module "*.css";
// Set by the page build: true in the development page only.
declare var __MIVRA_DEVELOPMENT_BUILD__: boolean | undefined;
