"""What dist and verify both know of a CycloneDX SBOM's shape: the one walk
over its nested components, and the form of the commit it names."""

import re

# A git commit as the SBOM names it: SHA-1 or SHA-256, in full.
COMMIT = re.compile(r"[0-9a-f]{40}|[0-9a-f]{64}")


def walk(components):
    """(component, the one it is nested in or None) for every component
    however deeply nested, breadth first: the one walk over a CycloneDX
    document's components."""
    pending = [(component, None) for component in components]
    while pending:
        component, parent = pending.pop(0)
        yield component, parent
        pending += [(child, component) for child in component.get("components", [])]
