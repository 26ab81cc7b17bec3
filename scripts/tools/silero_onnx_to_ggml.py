#!/usr/bin/python3
"""Writes the Silero voice-activity model (16 kHz ONNX form) in the ggml
layout that whisper.cpp's voice-activity filter loads.

    silero_onnx_to_ggml.py IN.onnx OUT.bin

The build runs it to make the model shipped with the program
(cmake/whisper.cmake); the speech engine tests run it too. Needs only
python3-onnx and python3-numpy."""
import struct
import sys

import numpy as np
import onnx
from onnx import numpy_helper


def main():
    if len(sys.argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    model = onnx.load(sys.argv[1])
    weights = {}
    for init in model.graph.initializer:
        name = init.name
        if name.startswith("model."):
            name = "_" + name
        elif not name.startswith("_model."):
            continue
        weights[name] = numpy_helper.to_array(init)

    names = []
    for i in range(4):
        names += [f"_model.encoder.{i}.reparam_conv.weight", f"_model.encoder.{i}.reparam_conv.bias"]
    names += ["_model.decoder.rnn.weight_ih", "_model.decoder.rnn.weight_hh",
              "_model.decoder.rnn.bias_ih", "_model.decoder.rnn.bias_hh",
              "_model.decoder.decoder.2.weight", "_model.decoder.decoder.2.bias",
              "_model.stft.forward_basis_buffer"]
    missing = [n for n in names if n not in weights]
    if missing:
        sys.stderr.write("missing tensors: %s\n" % ", ".join(missing))
        return 1

    with open(sys.argv[2], "wb") as out:
        put = lambda *v: out.write(struct.pack("<%di" % len(v), *v))
        put(0x67676D6C)
        kind = b"silero-16k"
        put(len(kind))
        out.write(kind)
        put(5, 1, 2)          # model version
        put(512, 64)          # window, context
        put(4)                # encoder layers
        for cin, cout in [(129, 128), (128, 64), (64, 64), (64, 128)]:
            put(cin, cout, 3)
        put(128, 128)         # LSTM input, hidden
        put(128, 1)           # final conv in, out
        for name in names:
            data = weights[name]
            if name == "_model.stft.forward_basis_buffer":
                shape = [data.shape[2], data.shape[1], data.shape[0]]
                half = True
            else:
                data = np.squeeze(data)
                shape = list(reversed(data.shape))
                half = "weight" in name and ("encoder" in name or "decoder.decoder.2" in name)
            data = np.ascontiguousarray(data.astype(np.float16 if half else np.float32))
            key = name.encode()
            put(len(shape), len(key), 1 if half else 0)
            put(*shape)
            out.write(key)
            out.write(data.tobytes())
    return 0


if __name__ == "__main__":
    sys.exit(main())
