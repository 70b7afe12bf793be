// Checks a CycloneDX 1.6 JSON document with the CycloneDX library's strict
// validator (its schema, plus no properties it does not define):
//   node validate.mjs FILE
// Exits 0 when valid; otherwise prints the validator's errors and exits 1
// (2 when the file cannot be read or the validator cannot run).
import { readFile } from 'node:fs/promises'
import { Validation } from '@cyclonedx/cyclonedx-library'

const [file, ...rest] = process.argv.slice(2)
if (file === undefined || rest.length > 0) {
  console.error('usage: node validate.mjs FILE')
  process.exit(2)
}

let errors
try {
  const text = await readFile(file, 'utf8')
  errors = await new Validation.JsonStrictValidator('1.6').validate(text)
} catch (error) {
  console.error(`${file}: cannot validate: ${error.message}`)
  process.exit(2)
}
if (errors !== null) {
  console.error(`${file}: not valid CycloneDX 1.6:`)
  console.error(JSON.stringify(errors, null, 2))
  process.exit(1)
}
console.log(`${file}: valid CycloneDX 1.6`)
