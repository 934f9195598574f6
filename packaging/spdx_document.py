"""Writes the SPDX 2.3 document (JSON) of the program from the bill of
materials: the program, every Debian source package compiled into it (with
its version, licence, copyright and package URL, so that scanners that cannot
see inside a static binary can match it against advisories), and the
relationships between them.

Usage: spdx_document.py --bom BOM.json --changelog CHANGELOG --output FILE
The document's time is SOURCE_DATE_EPOCH when set, else the date of the
changelog's latest entry, so that the same build writes the same document.
"""
import argparse
import datetime
import email.utils
import json
import os
import pathlib
import re
import sys
import urllib.parse
import uuid
from typing import Dict, List

CREATOR_TOOL = "Tool: quorvane-bill-of-materials"
NAMESPACE_BASE = "https://spdx.org/spdxdocs/"


def spdx_id(kind: str, name: str) -> str:
    return f"SPDXRef-{kind}-" + re.sub(r"[^A-Za-z0-9.-]", "-", name)


def package_url(source: str, version: str) -> str:
    """The package URL of a Debian source package (purl's deb type)."""
    return (f"pkg:deb/debian/{urllib.parse.quote(source, safe='')}@"
            f"{urllib.parse.quote(version, safe=':~')}?arch=source")


def creation_time(changelog: pathlib.Path) -> str:
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if epoch:
        when = datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc)
    else:
        trailer = re.search(r"^ -- .+?  (.+)$", changelog.read_text(), re.M)
        if trailer is None:
            raise ValueError(f"{changelog} has no entry trailer with a date")
        when = email.utils.parsedate_to_datetime(trailer.group(1))
    return when.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def extracted_licences(entries: List[dict]) -> List[Dict[str, str]]:
    """The texts of the licences that have no SPDX identifier of their own."""
    found: Dict[str, Dict[str, str]] = {}
    for entry in entries:
        for name, licence_id in entry["spdx_ids"].items():
            for part in re.findall(r"LicenseRef-[A-Za-z0-9.-]+", licence_id):
                found.setdefault(part, {"licenseId": part, "name": name,
                                        "extractedText": entry["licence_texts"][name]})
    return [found[k] for k in sorted(found)]


def document(bom: dict, created: str) -> dict:
    program = bom["program"]
    program_id = spdx_id("Package", program["name"])
    packages = [{
        "SPDXID": program_id,
        "name": program["name"],
        "versionInfo": program["version"],
        "supplier": "Organization: The quorvane authors",
        "downloadLocation": "NOASSERTION",
        "filesAnalyzed": False,
        "licenseConcluded": program["spdx_licence"],
        "licenseDeclared": program["spdx_licence"],
        "copyrightText": "\n".join(program["copyright"]),
        "primaryPackagePurpose": "APPLICATION",
        "comment": "The program /usr/bin/quorvane, linked statically with the packages "
                   "this document lists.",
    }]
    relationships = [{"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES",
                      "relatedSpdxElement": program_id}]
    for component in bom["components"]:
        component_id = spdx_id("DebianSource", component["source"])
        libraries = ", ".join(component["libraries"])
        binaries = ", ".join(f"{p['name']} {p['version']}" for p in component["packages"])
        comment = (f"{component['upstream']}, compiled into the program from {libraries}"
                   + (f" of the Debian packages {binaries}" if binaries else "") + ".")
        if component.get("patches"):
            comment += " Patched with " + ", ".join(component["patches"]) + "."
        packages.append({
            "SPDXID": component_id,
            "name": component["source"],
            "versionInfo": component["version"],
            "supplier": "Organization: Debian",
            "downloadLocation": "NOASSERTION",
            "filesAnalyzed": False,
            "licenseConcluded": component["spdx_licence"],
            "licenseDeclared": component["spdx_licence"],
            "copyrightText": "\n".join(component["copyright"]),
            "primaryPackagePurpose": "LIBRARY",
            "externalRefs": [{
                "referenceCategory": "PACKAGE-MANAGER",
                "referenceType": "purl",
                "referenceLocator": package_url(component["source"], component["version"]),
            }],
            "comment": comment,
        })
        relationships.append({"spdxElementId": program_id, "relationshipType": "STATIC_LINK",
                              "relatedSpdxElement": component_id})

    content = json.dumps([packages, relationships], sort_keys=True)
    name = f"{program['name']}-{program['version']}"
    doc = {
        "spdxVersion": "SPDX-2.3",
        "dataLicense": "CC0-1.0",
        "SPDXID": "SPDXRef-DOCUMENT",
        "name": name,
        "documentNamespace": NAMESPACE_BASE + name + "-" +
                             str(uuid.uuid5(uuid.NAMESPACE_URL, name + content)),
        "creationInfo": {"created": created,
                         "creators": ["Organization: The quorvane authors", CREATOR_TOOL]},
        "documentDescribes": [program_id],
        "packages": packages,
        "relationships": relationships,
    }
    extracted = extracted_licences([program] + bom["components"])
    if extracted:
        doc["hasExtractedLicensingInfos"] = extracted
    return doc


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bom", required=True)
    parser.add_argument("--changelog", required=True)
    parser.add_argument("--output", required=True)
    args = parser.parse_args()
    bom = json.loads(pathlib.Path(args.bom).read_text())
    try:
        created = creation_time(pathlib.Path(args.changelog))
    except (OSError, ValueError) as error:
        print(f"spdx_document.py: {error}", file=sys.stderr)
        return 1
    pathlib.Path(args.output).write_text(
        json.dumps(document(bom, created), indent=2, ensure_ascii=False) + "\n", encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
