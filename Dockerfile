# The nubo demonstration server on Debian 12.
#   docker build -t nubo .
#   docker run --rm -p 8888:8888 nubo                 # then open http://localhost:8888/
#   docker run --rm -p 8888:8888 -e NUBO_ACCESS_KEY=... nubo --production  # more flags go after the image name

FROM debian:bookworm AS build
WORKDIR /src
# The build packages first, so that a change of the sources does not install them again.
COPY scripts/deps scripts/deps
RUN scripts/deps && rm -rf /var/lib/apt/lists/*
COPY . .
RUN cmake -S . -B /build -G Ninja -DCMAKE_BUILD_TYPE=Release -DNUBO_TESTS=OFF \
      -DCMAKE_INSTALL_PREFIX=/opt/nubo \
 && cmake --build /build --target nubo-server \
 && cmake --install /build --strip

FROM debian:bookworm-slim
# Only the shared libraries the server links.
RUN apt-get update \
 && apt-get install -y --no-install-recommends \
      libboost-json1.81.0 libboost-stacktrace1.81.0 libfmt9 libstdc++6 \
 && rm -rf /var/lib/apt/lists/* \
 && useradd --system --uid 10001 --no-create-home --shell /usr/sbin/nologin nubo
COPY --from=build /opt/nubo /opt/nubo
# Fails the build when the server links a library this stage lacks.
RUN ! ldd /opt/nubo/bin/nubo-server | grep "not found"
USER nubo
WORKDIR /opt/nubo/share/nubo/web
EXPOSE 8888
ENTRYPOINT ["/opt/nubo/bin/nubo-server", "--listen", "0.0.0.0:8888"]
