// Runs the argument cases through the page's test shell, which must give the same answers as
// the program's dispatcher: node check_argument_cases.mjs <commands.json> <argument_cases.json>
import { readFileSync } from "node:fs";
import { installFakeShell } from "../../../ui/test/fake-shell.mjs";

const [commandsPath, casesPath] = process.argv.slice(2);
const { commands } = JSON.parse(readFileSync(commandsPath, "utf8"));
const cases = JSON.parse(readFileSync(casesPath, "utf8"));
const win = {};
installFakeShell(win, commands, {});
let failures = 0;
for (const c of cases) {
  const error = await win.__MIVRA_SHELL__.invoke(c.command, c.args).then(() => null, (e) => e);
  if (error !== c.error) {
    failures += 1;
    console.error(`${c.command} ${JSON.stringify(c.args)}: page shell says ${JSON.stringify(error)}, expected ${JSON.stringify(c.error)}`);
  }
}
console.log(`${cases.length - failures} of ${cases.length} cases agree`);
process.exit(failures === 0 ? 0 : 1);
