"""The service's resident set and thread count over a soak, and whether they stay flat."""
import asyncio
import time

# Allowed growth of the resident set after the warm-up, over the whole soak.
RSS_GROWTH_LIMIT = 4 * 1024 * 1024


async def sample_resources(service, samples, stop):
    """Appends (seconds since start, RSS bytes, threads) once a second until `stop` is set."""
    start = time.monotonic()
    while not stop.is_set():
        rss, threads = service.resident_set_and_threads()
        samples.append((time.monotonic() - start, rss, threads))
        try:
            await asyncio.wait_for(stop.wait(), 1.0)
        except asyncio.TimeoutError:
            pass


def slope(points):
    """Least-squares slope of (t, y) points."""
    n = len(points)
    mean_t = sum(t for t, _ in points) / n
    mean_y = sum(y for _, y in points) / n
    var = sum((t - mean_t) ** 2 for t, _ in points)
    return sum((t - mean_t) * (y - mean_y) for t, y in points) / var if var else 0.0


def rss_after_warm_up(samples, warm_up, seconds):
    """(growth over the soak by the trend, lowest, highest) of the RSS after the warm-up."""
    steady = [(t, rss) for t, rss, _ in samples if t >= warm_up]
    growth = slope(steady) * (seconds - warm_up) if len(steady) > 2 else 0.0
    values = [rss for _, rss in steady] or [0]
    return growth, min(values), max(values)
