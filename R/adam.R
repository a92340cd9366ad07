# Layer: the linear models trained by minibatches with Adam, in memory
# (logistic_fit(), memory_batches()) or on streamed features (stream-fit.R
# gives adam_fit() a source of its own, whose pieces may be made on forked
# workers). The arithmetic of a step is linear.R's.

# Multinomial (softmax) logistic regression of the classes y on the
# standardised features, trained by minibatches with Adam (adam_fit()).
# Draws from the session's random stream (the held-back rows, the order of
# the minibatches), so the caller sets the seed.
logistic_fit <- function(features, y) {
  yi <- as.integer(y)
  m <- feature_moments(features)
  held <- holdout_split(yi)
  # Series in columns: a minibatch is then a set of contiguous columns, and
  # both of its products run down contiguous memory.
  features_t <- transpose_rows(features)
  fit <- adam_fit(memory_batches(features_t, yi, held, m, softmax_loss),
                  levels(y), softmax_loss)
  c(list(center = m$center, scale = m$scale), fit,
    list(n_valid = held$n_valid))
}

# The minibatches of adam_fit() from raw features in memory (one series
# per column), the targets target[rows] and the held-back split held: each
# minibatch is one piece (batch_part()), and the held-back series' scores
# come from their features, taken once.
memory_batches <- function(features_t, target, held, m, objective) {
  valid_t <- features_t[, held$valid, drop = FALSE]
  list(m = m, train = held$train, valid = held$valid, target = target,
       parts = function(rows, ws, upcoming = NULL) {
         f <- features_t[, rows, drop = FALSE]
         lapply(ws, function(w) {
           list(batch_part(f, w, target[rows], objective, length(rows)))
         })
       },
       valid_scores = function(w) folded_scores(w, valid_t))
}

# Training by minibatches with Adam of a linear model on the standardised
# features, one output per element of outputs, for the loss objective
# (softmax_loss or squared_loss). The minibatches come from `source`, a
# list with
#   * m: the features' moments (feature_moments());
#   * train, valid: the training and the held-back rows, and target: the
#     targets, target[rows];
#   * parts(rows, ws, upcoming): for each of the folded weights ws, the list
#     of the parts (batch_part()) of the pieces of the minibatch `rows`,
#     the same bits wherever they are made; upcoming, the next minibatch's
#     rows or NULL, may be read ahead;
#   * valid_scores(w): the held-back series' scores at the folded weights w.
# The held-back series are never trained on: the step size is the
# candidate of steps whose first epoch leaves the smallest held-back loss
# (the candidates' trials run in step, a minibatch's parts made once for all
# of them), the step is halved whenever that loss has not fallen by 0.001
# for `patience` epochs, training stops at the halving after
# `max_halvings` or after max_epochs epochs (once the loss has stalled
# twice, more halvings rarely find much, and every epoch costs as much as
# the first), and the weights kept are those of the last epoch that
# improved on the best held-back loss by more than 0.001 (an epoch lower by
# less is no progress, and is not kept either). Draws the order of the
# minibatches from the session's random stream.
adam_fit <- function(source, outputs, objective, max_epochs = 100L,
                     batch_size = 256L, steps = 10^(-2:-5), patience = 2L,
                     max_halvings = 1L, trial_batches = 20L) {
  m <- source$m
  train <- source$train
  p <- length(m$center)
  k <- length(outputs)
  loss_of <- function(state) {
    objective$value(source$valid_scores(folded_coef(c(state, m))),
                    source$target[source$valid])
  }
  shuffle <- function() train[sample.int(length(train))]
  # Epochs at each of `at` (step sizes) from the state `from`: the epoch's
  # training loss is the mean of each minibatch's loss at the weights it
  # met, without another pass over the training series.
  epochs <- function(from, at, order) {
    trials_in_step(from, at, order, batch_size, m, source$parts)
  }
  progress_phase("epochs", gettext("training", domain = "R-velkor"))
  # The epochs to come are not known: the bar moves as if training took
  # expected_epochs, or, beyond, the fewest that could still stop it
  # (patience epochs without progress at each halving left), so that it
  # slows down rather than stops, and it ends when training does.
  tick <- function(done, bad, halvings) {
    left <- min(patience * (max_halvings + 1L - halvings) - bad,
                max_epochs - done)
    progress_at(done / max(expected_epochs, done + left),
                epoch_message(done, history))
  }

  start <- list(coef = matrix(0, p, k, dimnames = list(NULL, outputs)),
                intercept = stats::setNames(numeric(k), outputs),
                m_coef = matrix(0, p, k), v_coef = matrix(0, p, k),
                m_int = numeric(k), v_int = numeric(k), t = 0)
  # The candidates start from the same weights and see the minibatches in
  # the same order, so that only the step size differs between them; on a
  # large set a part of an epoch tells them apart as well as the whole.
  first <- shuffle()
  first <- first[seq_len(min(length(first), trial_batches * batch_size))]
  tried <- lapply(epochs(start, steps, first), function(state) {
    list(state = state, loss = loss_of(state))
  })
  losses <- vapply(tried, `[[`, numeric(1), "loss")
  pick <- which.min(losses)
  step <- steps[pick]
  state <- tried[[pick]]$state
  best <- list(state = state, loss = losses[pick], epoch = 1L)
  history <- losses[pick]
  train_history <- state$train_loss
  bad <- 0L
  halvings <- 0L
  tick(1L, bad, halvings)
  epochs_run <- 1L
  while (epochs_run < max_epochs && halvings <= max_halvings) {
    state <- epochs(state, step, shuffle())[[1L]]
    epochs_run <- epochs_run + 1L
    loss <- loss_of(state)
    history <- c(history, loss)
    train_history <- c(train_history, state$train_loss)
    if (loss < best$loss - 1e-3) {
      best <- list(state = state, loss = loss, epoch = epochs_run)
      bad <- 0L
    } else if ((bad <- bad + 1L) >= patience) {
      step <- step / 2
      halvings <- halvings + 1L
      bad <- 0L
    }
    tick(epochs_run, bad, halvings)
  }
  progress_at(1, gettext("trained", domain = "R-velkor"))
  list(coef = best$state$coef, intercept = best$state$intercept,
       step_size = steps[pick], step_losses = losses, epochs = epochs_run,
       best_epoch = best$epoch, valid_loss = history,
       train_loss = train_history)
}

# Epochs of adam_fit() over the training rows `order`, one for each of the
# steps, from the state start, with the minibatches' parts made by
# batch_parts() for all of them at once (the trial epochs of the candidate
# steps; or an epoch at one step): each candidate's parts, its steps and
# its training loss are those of an epoch of its own, bit for bit. Each
# minibatch's call names the next one's rows, which the workers read and
# decode while the session takes the step.
trials_in_step <- function(start, steps, order, batch_size, m, batch_parts) {
  states <- rep(list(start), length(steps))
  total <- numeric(length(steps))
  batches <- split(order, ceiling(seq_along(order) / batch_size))
  for (b in seq_along(batches)) {
    ws <- lapply(states, function(state) folded_coef(c(state, m)))
    parts <- batch_parts(batches[[b]], ws,
                         if (b < length(batches)) batches[[b + 1L]])
    for (i in seq_along(steps)) {
      states[[i]] <- adam_parts_step(states[[i]], m, parts[[i]], steps[i])
      total[i] <- total[i] + states[[i]]$batch_loss
    }
  }
  for (i in seq_along(steps)) {
    states[[i]]$train_loss <- total[i] / length(order)
  }
  states
}

# Epochs a training is taken to last until it shows otherwise, for the
# progress bar alone: the archive's logistic fits stop after some 20 to 30.
expected_epochs <- 25L

epoch_message <- function(epoch, history) {
  gettextf("epoch %d, held-back loss %s", epoch,
           format(history[epoch], digits = 4), domain = "R-velkor")
}

