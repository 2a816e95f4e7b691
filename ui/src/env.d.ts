declare module "*.css";
// Set by the page build: true in the development page only.
declare var __MIVRA_DEVELOPMENT_BUILD__: boolean | undefined;
// The page's SVG files as their text.
declare module "*.svg" {
  const text: string;
  export default text;
}
