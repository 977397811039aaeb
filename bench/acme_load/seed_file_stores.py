#!/usr/bin/env python3
"""Fills a state directory's file stores with completed orders, to time start-up and measure
memory with many stored orders without issuing them one by one.

    seed_file_stores.py --template STATE_DIR --orders N TARGET_STATE_DIR

The records are copies of one account, one valid order and its certificate bundle taken from
TEMPLATE (a state directory a real run of the server filled, e.g. by acme_load), each with a
fresh id, name and serial, written where the server writes them: "accounts/ID.json",
"orders/ID.json" and "certificates/AB/CD/ID.json" (a certificate is stored under its order's
id). Every hundred orders share one account. The files are written without flushing: this is a
benchmark fixture, not a store to keep. TARGET's CA and TLS material are its own (prepare it with
scripts/prepare_run_state.sh first), so the copied certificates do not chain to its CA; start-up
reads them all the same.
"""
import argparse
import copy
import json
import os
import pathlib
import sys
import uuid


def first_json(directory: pathlib.Path) -> dict:
    for path in sorted(directory.rglob("*.json")):
        return json.loads(path.read_text())
    sys.exit(f"seed_file_stores: no record under {directory}")


def write(path: pathlib.Path, record: dict) -> None:
    path.write_text(json.dumps(record, indent=2))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--template", type=pathlib.Path, required=True)
    parser.add_argument("--orders", type=int, required=True)
    parser.add_argument("target", type=pathlib.Path)
    args = parser.parse_args()

    template_order = first_json(args.template / "orders")
    template_account = first_json(args.template / "accounts")
    template_bundle = first_json(args.template / "certificates")
    base_url = template_order["finalize"].split("/order/")[0]

    for name in ("accounts", "orders", "certificates"):
        (args.target / name).mkdir(parents=True, exist_ok=True)
    made_dirs = set()
    account_id = None
    for n in range(args.orders):
        if n % 100 == 0:
            account_id = str(uuid.uuid4())
            account = copy.copy(template_account)
            account["id"] = account_id
            account["jwk_thumbprint"] = uuid.uuid4().hex + uuid.uuid4().hex[:11]
            account["orders"] = f"{base_url}/account/{account_id}/orders"
            write(args.target / "accounts" / f"{account_id}.json", account)
        order_id = str(uuid.uuid4())
        name = f"seed-{n}.load.test"
        order = copy.copy(template_order)
        order["id"] = order_id
        order["account_id"] = account_id
        order["identifiers"] = [{"type": "dns", "value": name}]
        order["authorizations"] = [f"{base_url}/authz/{uuid.uuid4()}"]
        order["finalize"] = f"{base_url}/order/{order_id}/finalize"
        order["certificate"] = f"{base_url}/cert/{order_id}"
        write(args.target / "orders" / f"{order_id}.json", order)

        bundle = copy.copy(template_bundle)
        metadata = copy.copy(template_bundle["metadata"])
        metadata["serial"] = uuid.uuid4().hex + uuid.uuid4().hex[:8]
        metadata["subject_cn"] = name
        metadata["subject"] = f"CN={name}"
        metadata["san_dns"] = [name]
        bundle["metadata"] = metadata
        shard = args.target / "certificates" / order_id[:2] / order_id[2:4]
        if shard not in made_dirs:
            shard.mkdir(parents=True, exist_ok=True)
            made_dirs.add(shard)
        write(shard / f"{order_id}.json", bundle)
        if (n + 1) % 100000 == 0:
            print(f"seeded {n + 1} orders", flush=True)
    os.sync()
    print(f"seeded {args.orders} orders into {args.target}")


if __name__ == "__main__":
    main()
