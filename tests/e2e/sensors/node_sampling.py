"""Simulated Qo sensors sampled by a Node ws client through the real service.

Run by CTest:
    node_sampling.py VESK_CORE QO_SIM_BUS UMOCKDEV_WRAPPER

Two simulated sensors under qo-sim-bus, the first sending text samples, the second
binary frames of ten. node_sampling.js lists, starts and stops them and prints every
sample it received; each stream must run 0, 1, 2, ... as the simulator numbered it,
complete but for the samples the service's Warns say a stop dropped.
"""
import asyncio
import json
import os
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "support"))
from sample_streams import check_numbered, dropped_at_stop, settled_runs  # noqa: E402
from sim_bus_service import run_on_sim_bus  # noqa: E402
from vesk_service import ServiceError  # noqa: E402

SERIALS = {1: "QO-KOR-000001", 2: "QO-KOR-000002"}
BUS_ARGS = ["--sensors", "2", "--set", "2", "format=binary", "--set", "2", "frame=10"]
SECONDS = 5


def tests(service):
    async def a_node_client_gets_every_sample_of_text_and_binary_streams():
        env = dict(os.environ, NODE_PATH="/usr/share/nodejs", VESK_PORT=str(service.port),
                   VESK_CA=str(service.ca_file), VESK_SERIALS=json.dumps(list(SERIALS.values())),
                   VESK_SECONDS=str(SECONDS))
        node = await asyncio.create_subprocess_exec("node", str(HERE / "node_sampling.js"), env=env,
                                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out, err = await asyncio.wait_for(node.communicate(), SECONDS + 60)
        if node.returncode != 0:
            raise ServiceError(f"node client ended with {node.returncode}: {err.decode(errors='replace')}")
        printed = json.loads(out.decode().strip().splitlines()[-1])
        streams = printed["streams"]
        assert set(streams) == {f"{s}/0" for s in SERIALS.values()}, streams.keys()
        for i, serial in SERIALS.items():
            [run] = await settled_runs(service.bus, i)
            values = streams[f"{serial}/0"]
            check_numbered(values, 0, f"node client, {serial}")
            named, more = dropped_at_stop(printed["warnings"], serial)
            check_numbered(named, len(values), f"node client, {serial}, the leftover lines named")
            assert len(values) + len(named) + more == run["samples"], (serial, len(values), named, more, run)
            assert len(values) >= SECONDS * 100 * 0.5, (serial, len(values))

    return [a_node_client_gets_every_sample_of_text_and_binary_streams]


def main():
    return run_on_sim_bus(sys.argv[1:4], BUS_ARGS, tests, timeout=SECONDS + 90, prefix="vesk-e2e-node-sampling-")


if __name__ == "__main__":
    sys.exit(main())
