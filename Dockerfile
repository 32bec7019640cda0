# The nubo demonstration server and the chat node on Debian 12.
#   docker build -t nubo .
#   docker run --rm -p 8888:8888 nubo                 # then open http://localhost:8888/
#   docker run --rm -p 8888:8888 -e NUBO_ACCESS_KEY=... nubo --production  # more flags go after the image name
# The chat node (rooms shared through Redis with --broker redis://host:6379):
#   docker run --rm -p 8889:8889 --entrypoint /opt/nubo/bin/nubo-chat nubo \
#     --listen 0.0.0.0:8889 --web-root /opt/nubo/share/nubo/chat
# Both answer /healthz on NUBO_METRICS (127.0.0.1:9100 in the container; -e
# NUBO_METRICS=0.0.0.0:9100 -p 9100:9100 lets Prometheus scrape /metrics from outside).

FROM debian:bookworm AS build
WORKDIR /src
# The build packages first, so that a change of the sources does not install them again.
COPY scripts/deps scripts/deps
RUN scripts/deps && rm -rf /var/lib/apt/lists/*
COPY . .
# The two programs build every library the install exports (nubo-chat: the Redis broker too).
RUN cmake -S . -B /build -G Ninja -DCMAKE_BUILD_TYPE=Release -DNUBO_TESTS=OFF \
      -DCMAKE_INSTALL_PREFIX=/opt/nubo \
 && cmake --build /build --target nubo-server nubo-chat \
 && cmake --install /build --strip

FROM debian:bookworm-slim
# Only the shared libraries the two programs link (hiredis: the chat's Redis broker; libjwt
# and OpenSSL: tokens at connect).
RUN apt-get update \
 && apt-get install -y --no-install-recommends \
      libboost-json1.81.0 libboost-stacktrace1.81.0 libfmt9 libhiredis0.14 libjwt0 libssl3 \
      libstdc++6 \
 && rm -rf /var/lib/apt/lists/* \
 && useradd --system --uid 10001 --no-create-home --shell /usr/sbin/nologin nubo
COPY --from=build /opt/nubo /opt/nubo
# Fails the build when a program links a library this stage lacks.
RUN ! ldd /opt/nubo/bin/nubo-server /opt/nubo/bin/nubo-chat | grep "not found"
USER nubo
WORKDIR /opt/nubo/share/nubo/web
EXPOSE 8888
# /healthz on the metrics listener, asked by a bash script (the image has no curl): 200 is
# healthy; a draining server answers 503.
ENV NUBO_METRICS=127.0.0.1:9100
HEALTHCHECK --interval=15s --timeout=5s --start-period=5s --retries=3 \
  CMD ["/opt/nubo/bin/nubo-healthcheck"]
ENTRYPOINT ["/opt/nubo/bin/nubo-server", "--listen", "0.0.0.0:8888"]
