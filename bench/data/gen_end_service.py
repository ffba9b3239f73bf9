#!/usr/bin/env python3
"""Writes the 1 KB and 200 KB end_service messages of the relay benchmark from
the 20 KB one beside this script, keeping its mix (about a sixth of the bytes
are SQL text): the small one is the transaction point with the first profile
elements (one of them a query), the large one repeats the profile with its
element indexes moved on, as a long request would record it."""
import json
import os

HERE = os.path.dirname(os.path.abspath(__file__))


def dump(doc):
    # As Python's json module writes by default.
    return json.dumps(doc)


def sql_share(doc):
    return sum(len(json.dumps(e.get("query", ""))) - 2 for e in doc["profile_data"]["profiles"]) / len(dump(doc))


def main():
    with open(os.path.join(HERE, "end_service.json")) as f:
        base = json.load(f)
    profiles = base["profile_data"]["profiles"]

    small = json.loads(json.dumps(base))
    # The root element and the first query hung under it, then more
    # elements while the message stays near 1 KB.
    query = dict(next(e for e in profiles if "query" in e), parent_index=1)
    small["profile_data"]["profiles"] = [profiles[0], query]
    for e in profiles[1:]:
        if "query" in e or len(dump(small)) + len(dump(e)) > 1024:
            continue
        small["profile_data"]["profiles"].append(dict(e, parent_index=1))

    large = json.loads(json.dumps(base))
    out = []
    copies = 0
    while len(dump(large)) < 195 * 1024:
        shift = copies * len(profiles)
        for e in profiles:
            e = dict(e)
            e["index"] += shift
            if e["parent_index"] != 0 or copies > 0:
                e["parent_index"] = e["parent_index"] + shift if e["parent_index"] != 0 else 1
            out.append(e)
        copies += 1
        large["profile_data"]["profiles"] = out

    for name, doc in (("end_service_1k.json", small), ("end_service_200k.json", large)):
        with open(os.path.join(HERE, name), "w") as f:
            f.write(dump(doc))
        print(f"{name}: {len(dump(doc))} bytes, {len(doc['profile_data']['profiles'])} elements, "
              f"SQL {sql_share(doc):.0%}")
    print(f"end_service.json: {len(dump(base))} bytes, SQL {sql_share(base):.0%}")


if __name__ == "__main__":
    main()
