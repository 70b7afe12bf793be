// Checks an SPDX 2.3 JSON document:
//   node validate_spdx.mjs FILE
// first against spdx-2.3.schema.json beside this file (ajv, strict, every
// error reported), then for what a schema cannot say: SPDX identifiers
// unique, relationships and references to elements this document defines
// (or to external documents it declares), a package the document
// DESCRIBES, no file CONTAINED in a package whose files were not analysed,
// download locations of SPDX's forms, each LicenseRef used declared,
// licence fields that parse as SPDX expressions, purls in their canonical
// form, checksums as long as their algorithm makes them, and snippet
// ranges within one file.
// Exits 0 when valid; otherwise prints what is wrong and exits 1 (2 when
// the file cannot be read or the validator cannot run).
import { readFile } from 'node:fs/promises'
import Ajv from 'ajv'
import addFormats from 'ajv-formats'
import parseExpression from 'spdx-expression-parse'
import { purlProblem } from './purl.mjs'

// Hex digits each algorithm gives. MD6's length is chosen by its user, up
// to 512 bits; BLAKE3's is taken at its default 256 bits.
const CHECKSUM_DIGITS = {
  SHA1: [40],
  SHA224: [56],
  SHA256: [64],
  SHA384: [96],
  SHA512: [128],
  'SHA3-256': [64],
  'SHA3-384': [96],
  'SHA3-512': [128],
  'BLAKE2b-256': [64],
  'BLAKE2b-384': [96],
  'BLAKE2b-512': [128],
  BLAKE3: [64],
  MD2: [32],
  MD4: [32],
  MD5: [32],
  MD6: Array.from({ length: 64 }, (_, i) => 2 * (i + 1)),
  ADLER32: [8]
}

const KEYWORDS = new Set(['NONE', 'NOASSERTION'])

// The transports SPDX 2.3 names for each VCS tool's locations,
// <tool>+<transport>://<host>[/<path>][@<revision>][#<sub path>].
const VCS_TRANSPORTS = {
  git: ['git', 'http', 'https', 'ssh'],
  hg: ['http', 'https', 'static-http', 'ssh'],
  svn: ['svn', 'http', 'https', 'ssh'],
  bzr: ['http', 'https', 'ssh', 'sftp', 'ftp', 'lp']
}

const [file, ...rest] = process.argv.slice(2)
if (file === undefined || rest.length > 0) {
  console.error('usage: node validate_spdx.mjs FILE')
  process.exit(2)
}

let validate, text
try {
  const schema = JSON.parse(
    await readFile(new URL('spdx-2.3.schema.json', import.meta.url), 'utf8'))
  const ajv = new Ajv({ strict: true, allErrors: true, verbose: true })
  addFormats(ajv)
  validate = ajv.compile(schema)
  text = await readFile(file, 'utf8')
} catch (error) {
  console.error(`${file}: cannot validate: ${error.message}`)
  process.exit(2)
}

function refuse (problems) {
  console.error(`${file}: not valid SPDX 2.3:`)
  for (const problem of problems) console.error(`  ${problem}`)
  process.exit(1)
}

let document
try {
  document = JSON.parse(text)
} catch (error) {
  refuse([`not JSON: ${error.message}`])
}

// The schema first: the checks after it rely on the types it ensures.
if (!validate(document)) {
  refuse(validate.errors.map(schemaProblem))
}
let problems
try {
  problems = semanticProblems(document)
} catch (error) {
  console.error(`${file}: cannot validate: ${error.stack}`)
  process.exit(2)
}
if (problems.length > 0) refuse(problems)
console.log(`${file}: valid SPDX 2.3`)

function schemaProblem (error) {
  const where = error.instancePath || '(document)'
  // What the message does not already say.
  const details = Object.entries(error.params)
    .filter(([key]) => ['additionalProperty', 'allowedValue', 'allowedValues'].includes(key))
    .map(([key, value]) => `${key} ${JSON.stringify(value)}`)
  const got = ['string', 'number', 'boolean'].includes(typeof error.data)
    ? [`got ${JSON.stringify(error.data)}`]
    : []
  const extra = [...details, ...got]
  return `${where}: ${error.message}${extra.length ? ` (${extra.join(', ')})` : ''}`
}

function semanticProblems (doc) {
  const out = []
  const packages = doc.packages ?? []
  const files = doc.files ?? []
  const snippets = doc.snippets ?? []
  const relationships = doc.relationships ?? []
  const extracted = doc.hasExtractedLicensingInfos ?? []

  // Identifiers, each defined once.
  const kinds = new Map([[doc.SPDXID, 'document']])
  const elements = [
    ...packages.map((p, i) => [p.SPDXID, 'package', `/packages/${i}`]),
    ...files.map((f, i) => [f.SPDXID, 'file', `/files/${i}`]),
    ...snippets.map((s, i) => [s.SPDXID, 'snippet', `/snippets/${i}`])
  ]
  for (const [id, kind, where] of elements) {
    if (kinds.has(id)) {
      out.push(`${where}/SPDXID: duplicate SPDXID "${id}", already the ${kinds.get(id)}'s`)
    } else {
      kinds.set(id, kind)
    }
  }
  const externalDocuments = new Set()
  for (const [i, ref] of (doc.externalDocumentRefs ?? []).entries()) {
    if (externalDocuments.has(ref.externalDocumentId)) {
      out.push(`/externalDocumentRefs/${i}: duplicate externalDocumentId "${ref.externalDocumentId}"`)
    }
    externalDocuments.add(ref.externalDocumentId)
  }

  // An element named here: one of this document's, or of a declared
  // external document.
  function undefinedElement (id, where, allowKeywords = false) {
    if (allowKeywords && KEYWORDS.has(id)) return
    const external = /^(DocumentRef-[^:]+):/.exec(id)
    if (external) {
      if (!externalDocuments.has(external[1])) {
        out.push(`${where}: "${id}" names ${external[1]}, which externalDocumentRefs does not declare`)
      }
    } else if (!kinds.has(id)) {
      out.push(`${where}: "${id}" is not an element defined in this document`)
    }
  }
  for (const [i, r] of relationships.entries()) {
    undefinedElement(r.spdxElementId, `/relationships/${i}/spdxElementId`)
    undefinedElement(r.relatedSpdxElement, `/relationships/${i}/relatedSpdxElement`, true)
  }
  for (const [i, id] of (doc.documentDescribes ?? []).entries()) {
    undefinedElement(id, `/documentDescribes/${i}`)
  }
  for (const [i, p] of packages.entries()) {
    for (const [j, id] of (p.hasFiles ?? []).entries()) {
      if (kinds.get(id) !== 'file') {
        out.push(`/packages/${i}/hasFiles/${j}: "${id}" is not a file defined in this document`)
      }
    }
  }
  // A file named by another as one it depends on, or by a snippet as its
  // own: a file of this document's, or of an external one.
  function expectFile (id, where) {
    if (id.startsWith('DocumentRef-')) {
      undefinedElement(id, where)
    } else if (kinds.get(id) !== 'file') {
      out.push(`${where}: "${id}" is not a file defined in this document`)
    }
  }
  for (const [i, f] of files.entries()) {
    for (const [j, id] of (f.fileDependencies ?? []).entries()) {
      expectFile(id, `/files/${i}/fileDependencies/${j}`)
    }
  }

  // A package whose files were not analysed contains none (it may
  // contain packages, and a file may be EXPANDED_FROM_ARCHIVE it).
  const unanalysed = new Set(packages.filter(p => p.filesAnalyzed === false).map(p => p.SPDXID))
  for (const [i, r] of relationships.entries()) {
    const [whole, part] = r.relationshipType === 'CONTAINS'
      ? [r.spdxElementId, r.relatedSpdxElement]
      : r.relationshipType === 'CONTAINED_BY' ? [r.relatedSpdxElement, r.spdxElementId] : []
    if (unanalysed.has(whole) && kinds.get(part) === 'file') {
      out.push(`/relationships/${i}: ${r.spdxElementId} ${r.relationshipType} ` +
               `${r.relatedSpdxElement}, but the package ${whole} has filesAnalyzed false, ` +
               'and a package whose files were not analysed contains no files')
    }
  }

  // Where each package is downloaded from.
  for (const [i, p] of packages.entries()) {
    const problem = downloadLocationProblem(p.downloadLocation)
    if (problem) {
      out.push(`/packages/${i}/downloadLocation: "${p.downloadLocation}" is not a ` +
               `download location SPDX 2.3 allows: ${problem}`)
    }
  }

  // Snippets: a byte range, and perhaps a line range, of the file each
  // is from, counted from 1, the start not after the end.
  for (const [i, s] of snippets.entries()) {
    expectFile(s.snippetFromFile, `/snippets/${i}/snippetFromFile`)
    const units = []
    for (const [j, { startPointer, endPointer }] of s.ranges.entries()) {
      const at = `/snippets/${i}/ranges/${j}`
      for (const [end, pointer] of Object.entries({ startPointer, endPointer })) {
        if (pointer.reference !== s.snippetFromFile) {
          out.push(`${at}/${end}/reference: "${pointer.reference}" is not the snippet's ` +
                   `file, ${s.snippetFromFile}`)
        }
      }
      const [start, stop] = [startPointer, endPointer].map(pointer =>
        ['offset', 'lineNumber'].filter(unit => pointer[unit] !== undefined).join())
      if (!['offset', 'lineNumber'].includes(start) || stop !== start) {
        out.push(`${at}: both ends of a range are offsets, or both line numbers`)
        continue
      }
      if (startPointer[start] > endPointer[start]) {
        out.push(`${at}: the range starts at ${startPointer[start]}, after its end ${endPointer[start]}`)
      }
      units.push(start)
    }
    if (units.filter(unit => unit === 'offset').length !== 1 ||
        units.filter(unit => unit === 'lineNumber').length > 1) {
      out.push(`/snippets/${i}/ranges: a snippet has one byte range (offsets) and at most ` +
               'one line range (line numbers)')
    }
  }

  // The document DESCRIBES a package, said either way round or in
  // documentDescribes.
  const described = [
    ...(doc.documentDescribes ?? []),
    ...relationships.filter(r => r.relationshipType === 'DESCRIBES' &&
                                 r.spdxElementId === doc.SPDXID)
      .map(r => r.relatedSpdxElement),
    ...relationships.filter(r => r.relationshipType === 'DESCRIBED_BY' &&
                                 r.relatedSpdxElement === doc.SPDXID)
      .map(r => r.spdxElementId)
  ]
  if (!described.some(id => kinds.get(id) === 'package')) {
    out.push(`(document): describes no package: no "${doc.SPDXID} DESCRIBES" relationship ` +
             'or documentDescribes entry names a package of this document')
  }

  // Licence fields: SPDX expressions, and the LicenseRefs they use.
  const fields = []
  for (const [i, p] of packages.entries()) {
    const at = `/packages/${i}`
    if (p.licenseConcluded !== undefined) fields.push([`${at}/licenseConcluded`, p.licenseConcluded])
    if (p.licenseDeclared !== undefined) fields.push([`${at}/licenseDeclared`, p.licenseDeclared])
    for (const [j, v] of (p.licenseInfoFromFiles ?? []).entries()) {
      fields.push([`${at}/licenseInfoFromFiles/${j}`, v])
    }
  }
  for (const [i, f] of files.entries()) {
    const at = `/files/${i}`
    if (f.licenseConcluded !== undefined) fields.push([`${at}/licenseConcluded`, f.licenseConcluded])
    for (const [j, v] of (f.licenseInfoInFiles ?? []).entries()) {
      fields.push([`${at}/licenseInfoInFiles/${j}`, v])
    }
  }
  for (const [i, s] of snippets.entries()) {
    const at = `/snippets/${i}`
    if (s.licenseConcluded !== undefined) fields.push([`${at}/licenseConcluded`, s.licenseConcluded])
    for (const [j, v] of (s.licenseInfoInSnippets ?? []).entries()) {
      fields.push([`${at}/licenseInfoInSnippets/${j}`, v])
    }
  }
  const declared = new Map()
  for (const [i, info] of extracted.entries()) {
    if (declared.has(info.licenseId)) {
      out.push(`/hasExtractedLicensingInfos/${i}/licenseId: "${info.licenseId}" is declared twice`)
    }
    declared.set(info.licenseId, `/hasExtractedLicensingInfos/${i}`)
  }
  for (const [where, value] of fields) {
    if (KEYWORDS.has(value)) continue
    let tree
    try {
      tree = parseExpression(value)
    } catch (error) {
      out.push(`${where}: "${value}" is not an SPDX licence expression: ${error.message}`)
      continue
    }
    for (const id of licenceIds(tree)) {
      const external = /^(DocumentRef-[^:]+):LicenseRef-/.exec(id)
      if (external) {
        if (!externalDocuments.has(external[1])) {
          out.push(`${where}: ${id} names ${external[1]}, which externalDocumentRefs does not declare`)
        }
      } else if (id.startsWith('LicenseRef-')) {
        if (!declared.has(id)) {
          out.push(`${where}: ${id} is used but not declared in hasExtractedLicensingInfos`)
        }
      }
    }
  }

  // Package URLs, each as packageurl-js writes it.
  for (const [i, p] of packages.entries()) {
    for (const [j, ref] of (p.externalRefs ?? []).entries()) {
      if (ref.referenceType !== 'purl') continue
      const problem = purlProblem(ref.referenceLocator)
      if (problem) out.push(`/packages/${i}/externalRefs/${j}/referenceLocator: ${problem}`)
    }
  }

  // Checksums as long as their algorithm's output.
  const checksums = [
    ...(doc.externalDocumentRefs ?? []).map((r, i) => [`/externalDocumentRefs/${i}/checksum`, r.checksum]),
    ...packages.flatMap((p, i) => (p.checksums ?? []).map((c, j) => [`/packages/${i}/checksums/${j}`, c])),
    ...files.flatMap((f, i) => f.checksums.map((c, j) => [`/files/${i}/checksums/${j}`, c]))
  ]
  for (const [where, { algorithm, checksumValue }] of checksums) {
    const lengths = CHECKSUM_DIGITS[algorithm]
    if (!lengths.includes(checksumValue.length)) {
      const expected = lengths.length === 1 ? `${lengths[0]}` : `an even number up to ${lengths.at(-1)}`
      out.push(`${where}: a ${algorithm} checksum has ${expected} hex digits, ` +
               `this one ${checksumValue.length}`)
    }
  }
  return out
}

// What is wrong with a package's download location, or null: SPDX 2.3
// takes NONE, NOASSERTION, a URL that names a host, or a VCS location
// (which names a host too), and no user name or password in either.
function downloadLocationProblem (location) {
  if (KEYWORDS.has(location)) return null
  let url = location
  const vcs = /^([a-z]+)\+([^:]*):/.exec(location)
  if (vcs && Object.hasOwn(VCS_TRANSPORTS, vcs[1])) {
    const [, tool, transport] = vcs
    const transports = VCS_TRANSPORTS[tool]
    if (!transports.includes(transport)) {
      return `a ${tool} location's transport is ${transports.slice(0, -1).join(', ')} ` +
             `or ${transports.at(-1)}, not "${transport}"`
    }
    url = location.slice(tool.length + 1)
  }
  // The URL parser would read a host from "https:///path" too.
  if (!/^[A-Za-z][A-Za-z0-9+.-]*:\/\/[^/?#]/.test(url)) return 'it names no host'
  let parsed
  try {
    parsed = new URL(url)
  } catch {
    return 'it is not a URL'
  }
  if (parsed.protocol === 'file:') return 'a file: location is a path on some machine'
  if (parsed.username !== '' || parsed.password !== '') {
    return 'it names a user or a password, which SPDX leaves to access control'
  }
  return null
}

// Every licence id in a parsed expression (exceptions are never LicenseRefs).
function licenceIds (node) {
  if (node.license !== undefined) return [node.license]
  return [...licenceIds(node.left), ...licenceIds(node.right)]
}
