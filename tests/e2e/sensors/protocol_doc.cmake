# What the protocol reference and the README's client say, against a run: text samples,
# binary frames, the status counters, Log records, the fields before a start, a stop.
vesk_sim_bus_test(e2e.sensors.protocol_doc protocol_doc.py LABELS e2e sensors TIMEOUT 300)
