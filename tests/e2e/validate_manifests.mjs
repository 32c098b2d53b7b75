// Validates Kubernetes objects against the API schemas that the kubernetes-models package ships
// (nothing is fetched). Usage: node validate_manifests.mjs <kubernetes-models directory>, with a
// JSON array of objects on standard input. Prints one line per invalid object; exit status 1 if any.
import { readFileSync } from "node:fs";
import { pathToFileURL } from "node:url";

const modelsDir = process.argv[2];
const objects = JSON.parse(readFileSync(0, "utf8"));
let failed = 0;
for (const object of objects) {
  const label = `${object.kind} ${object.metadata?.name}`;
  let model;
  try {
    const file = `${modelsDir}/${object.apiVersion}/${object.kind}.js`;
    model = (await import(pathToFileURL(file).href))[object.kind];
  } catch {
    model = undefined;
  }
  if (!model) {
    console.log(`${label}: no schema for ${object.apiVersion} ${object.kind}`);
    failed++;
    continue;
  }
  try {
    new model(object).validate();
  } catch (e) {
    console.log(`${label}: ${e.message}`);
    failed++;
  }
}
process.exit(failed ? 1 : 0);
