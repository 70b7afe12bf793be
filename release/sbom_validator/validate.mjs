// Checks a CycloneDX 1.6 JSON document with the CycloneDX library's strict
// validator (its schema, plus no properties it does not define), then that
// each purl in it (a component's, however nested, a tool's, the
// metadata's component) is in its canonical form:
//   node validate.mjs FILE
// Exits 0 when valid; otherwise prints what is wrong and exits 1 (2 when
// the file cannot be read or the validator cannot run).
import { readFile } from 'node:fs/promises'
import { Validation } from '@cyclonedx/cyclonedx-library'
import { purlProblem } from './purl.mjs'

const [file, ...rest] = process.argv.slice(2)
if (file === undefined || rest.length > 0) {
  console.error('usage: node validate.mjs FILE')
  process.exit(2)
}

let errors, document
try {
  const text = await readFile(file, 'utf8')
  errors = await new Validation.JsonStrictValidator('1.6').validate(text)
  if (errors === null) document = JSON.parse(text)
} catch (error) {
  console.error(`${file}: cannot validate: ${error.message}`)
  process.exit(2)
}
if (errors !== null) {
  console.error(`${file}: not valid CycloneDX 1.6:`)
  console.error(JSON.stringify(errors, null, 2))
  process.exit(1)
}
const problems = [...purls(document, '')]
  .map(([where, purl]) => [where, purlProblem(purl)])
  .filter(([, problem]) => problem !== null)
if (problems.length > 0) {
  console.error(`${file}: not valid CycloneDX 1.6:`)
  for (const [where, problem] of problems) console.error(`  ${where}: ${problem}`)
  process.exit(1)
}
console.log(`${file}: valid CycloneDX 1.6`)

// Every purl under value, with its JSON pointer: the strict validation
// has made sure that only components have one.
function * purls (value, where) {
  if (typeof value !== 'object' || value === null) return
  for (const [key, item] of Object.entries(value)) {
    const at = `${where}/${key}`
    if (key === 'purl' && typeof item === 'string') {
      yield [at, item]
    } else {
      yield * purls(item, at)
    }
  }
}
