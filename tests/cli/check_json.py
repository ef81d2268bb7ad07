#!/usr/bin/python3
"""Checks orva-t9 --json documents against docs/orva-t9.schema.json.

Usage: check_json.py FILE...   each FILE holds one document, as orva-t9 prints it
Exits 1, naming the file and what is wrong, when a document does not match.
"""
import json
import pathlib
import sys

import jsonschema

SCHEMA = pathlib.Path(__file__).resolve().parents[2] / "docs" / "orva-t9.schema.json"


def main(paths):
    schema = json.loads(SCHEMA.read_text())
    validator = jsonschema.Draft202012Validator(schema)
    failed = False
    for path in paths:
        try:
            document = json.loads(pathlib.Path(path).read_text())
        except (OSError, ValueError) as e:
            print(f"{path}: not a JSON document: {e}", file=sys.stderr)
            failed = True
            continue
        errors = sorted(validator.iter_errors(document), key=lambda e: list(e.path))
        if errors:
            failed = True
            best = jsonschema.exceptions.best_match(errors)
            print(f"{path}: does not match {SCHEMA.name}: {best.message} at {list(best.absolute_path)}",
                  file=sys.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
