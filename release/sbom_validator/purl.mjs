// What is wrong with a package URL that an SBOM writes, or null: both
// validators take a purl only as packageurl-js writes it, so that one
// package always has one purl to look up and compare (a "+" in a version,
// "g++" as g%2B%2B, qualifiers in order, a lower-case type).
import { PackageURL } from 'packageurl-js'

export function purlProblem (purl) {
  let canonical
  try {
    canonical = PackageURL.fromString(purl).toString()
  } catch (error) {
    return `"${purl}" is not a package URL: ${error.message}`
  }
  if (canonical !== purl) {
    return `"${purl}" is not in its canonical form "${canonical}"`
  }
  return null
}
